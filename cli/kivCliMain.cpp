// kivCli's command line: the options are read in order and acted on as they come; the test-event
// request (-t with its -l locations) goes last.
#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivCli.h"
#include "kivConfig.h"
#include "kivEventType.h"
#include "portkit.h"

namespace {

// Turns command-line options into requests to the daemon and their results into an exit status.
// JSON requests go out while the options are still being read, whereas -t and -l only collect text
// that is checked and sent after the loop. The configured mode decides which options exist:
// anything but "inject" leaves just the test event 708 and help. Once parsing has begun, every
// exit goes through finish, which removes the reply pipe.
const char* const kTestUsage = " [-t|--test-event eventid] [-h]";
const char* const kInjectUsage =
    " [-t|--test-event eventid] [-l|--physical-location physicallocation] [-p|--json-packet "
    "jsonpacket] [-f|--json-file jsonfilename] [-h]";
const char* const kInjectHelp =
    " [-t|--test-event eventid] [-l|--physical-location  physicallocation] [-p|--json-packet "
    "jsonpacket] [-f|--json-file jsonfilename] [-h]";
constexpr size_t kLocationLength = 16;

const struct option kLongOptions[] = {
    {"test-event", required_argument, nullptr, 't'},
    {"help", no_argument, nullptr, 'h'},
    {"json-file", required_argument, nullptr, 'f'},
    {"json-packet", required_argument, nullptr, 'p'},
    {"physical-location", required_argument, nullptr, 'l'},
    {nullptr, 0, nullptr, 0},
};

void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void finish(int status) {
  removeReplyPipe();
  std::fflush(stdout);
  std::exit(status);
}

// What main does with the result of one request.
void afterRequest(int result) {
  // Success returns to the option loop, so further requests can follow. Any failure ends the run
  // with status 1; for -2 nothing is added because the reason is already printed.
  if (result == 0) return;
  if (result == -1) say(std::string("KIV CLI failed. Please check log for details.") + "\n");
  finish(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = kivConfig::getInstance()->getTestEventSettings();
  const bool inject = ::strcasecmp(mode.c_str(), "inject") == 0;
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "kivCli";

  if (argc < 2) {
    say(std::string(program) + (inject ? kInjectUsage : kTestUsage) + "\n");
    return 0;
  }

  const char* eventArgument = nullptr;
  long eventId = 0;
  char requestText[KIV_CLI_TEXT_SIZE] = {0};

  // With opterr at 0 and the leading colon in the option string, getopt_long prints nothing itself
  // and returns ':' for a missing argument, so all messages come from here.
  opterr = 0;
  const char* shortOptions = inject ? ":hvt:p:f:l:" : ":hvt:";
  int option;
  while ((option = getopt_long(argc, argv, shortOptions, kLongOptions, nullptr)) != -1) {
    // The json and location options exist only in inject mode; in test mode their long forms are
    // answered like any unknown option.
    const int letter = option == ':' ? optopt : option;  // a missing argument names its option
    if (!inject && (letter == 'f' || letter == 'p' || letter == 'l')) {
      say(std::string(" option ") + static_cast<char>(letter) + " is invalid: ignored\n");
      finish(0);
    }
    switch (option) {
      case 't': {
        if (std::strlen(optarg) >= sizeof requestText) {
          say("kivCli: Event ID text is too long to process: at most " +
              std::to_string(sizeof requestText - 1) + " characters.\n");
          finish(1);
        }
        eventArgument = optarg;
        errno = 0;
        eventId = std::strtol(optarg, nullptr, 10);
        // Values outside int become -1, which the check after the loop refuses. Without this, the
        // cast there could turn 4294967297 into event 1.
        if (errno == ERANGE || eventId > INT_MAX || eventId < INT_MIN) eventId = -1;
        // A repeated -t starts the text afresh and drops the locations gathered for the earlier
        // event.
        std::memset(requestText, 0, sizeof requestText);
        std::memcpy(requestText, optarg, std::strlen(optarg));
        if (!inject && eventId != 708) {
          say("Please provide valid EVENTID to kivCli.\n");
          finish(0);
        }
        break;
      }
      case 'l': {
        // Locations are appended to the event ID, and a later -t would wipe them, so the ID has to
        // come first.
        if (eventArgument == nullptr) {
          say("kivCli: option '-l' should follow option '-t'.\n");
          finish(0);
        }
        if (std::strlen(optarg) != kLocationLength) {
          say("kivCli: invalid Physical Location. \n");
          say("kivCli: Physical Location should be 16 chars. \n");
          finish(0);
        }
        // A location cut short by the bound would be sent as a wrong location: refuse instead.
        if (std::strlen(requestText) + 1 + kLocationLength >= sizeof requestText) {
          say("kivCli: Too many physical locations: the event ID and its locations must fit in " +
              std::to_string(sizeof requestText - 1) + " characters.\n");
          finish(1);
        }
        // Each location takes 17 characters with its space. After "708" two fit, growing the text
        // from 3 to 20 to 37; a third would need 54 and has been refused above.
        Str_Strcat(requestText, sizeof requestText, " ");
        Str_Strcat(requestText, sizeof requestText, optarg);
        break;
      }
      case 'p':
        // Sent at once, so a bad option later on the line does not take this request back.
        afterRequest(sendRequestToServer(KIV_CLI_REQUEST_PACKET, optarg));
        break;
      case 'f':
        afterRequest(sendRequestToServer(KIV_CLI_REQUEST_FILE, optarg));
        break;
      case 'h':
        // Help does not end the run: the options after it are still acted on.
        say(std::string(program) + (inject ? kInjectHelp : kTestUsage) + "\n");
        break;
      case ':':
        say(std::string(" option ") + static_cast<char>(optopt) + " requires an argument\n");
        finish(0);
      case 'v':
        say(" option v is invalid: ignored\n");
        finish(0);
      default:
        // For an unknown long option optopt is 0, so the word itself is taken from argv, just
        // before optind.
        if (optopt != 0)
          say(std::string(" option ") + static_cast<char>(optopt) + " is invalid: ignored\n");
        else
          say(std::string(" option ") + argv[optind - 1] + " is invalid: ignored\n");
        finish(0);
    }
  }

  // Stray words are noticed only after all options were handled, so a -p or -f request may already
  // have gone out.
  if (optind < argc) {
    say(std::string("kivCli: unexpected argument '") + argv[optind] + "'.\n");
    say(std::string(program) + (inject ? kInjectUsage : kTestUsage) + "\n");
    finish(1);
  }
  // Without -t nothing is left to send, which is the normal end of a run with only -p, -f or -h.
  if (eventArgument == nullptr) finish(0);
  int type = getEventType(static_cast<int>(eventId));
  // Only event types 1 to 7 are sent; an ID outside them ends with a message but status 0.
  if (eventId < 0 || type < 1 || type > 7) {
    say("kivCli: Please enter valid eventID.\n");
    finish(0);
  }
  afterRequest(sendRequestToServer(KIV_CLI_REQUEST_EVENT_ID, requestText));
  finish(0);
}
