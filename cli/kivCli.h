#pragma once
// kivCli: asks the running daemon, through the named pipes, to send a test event or a JSON event to
// the ZVK, and prints what the daemon replies.
#include <cstddef>

// Request kinds of sendRequestToServer.
enum KIV_CLI_REQUEST_KIND {
  KIV_CLI_REQUEST_FILE = 0,      // argument: a file whose whole content is a JSON event
  KIV_CLI_REQUEST_PACKET = 1,    // argument: the JSON event text itself
  KIV_CLI_REQUEST_EVENT_ID = 2,  // argument: "<event id>[ <location>]..."
};

// Size of the request-text buffer.
constexpr size_t KIV_CLI_TEXT_SIZE = 50;
// Size of the reply-path buffer: the 50 bytes of "/var/run/orxkivcli<pid>" plus room for a scratch
// root (KIV_ROOT) in front of it, so a client under a deep root still finds its reply pipe.
constexpr size_t KIV_CLI_REPLY_PATH_SIZE = KIV_CLI_TEXT_SIZE + 4096;

// This run's reply pipe, empty until a request was sent; main removes it before it exits.
extern char replyPipePath[KIV_CLI_REPLY_PATH_SIZE];

// True when a JSON event text has what the daemon needs; otherwise prints why and returns false.
bool validateTestEventJson(const char* text);

// Sends one request and prints the daemon's reply. 0: a reply was read (whatever its status);
// -1: the request failed or no reply came; -2: the request was refused (reason printed).
int sendRequestToServer(int kind, const char* argument);

// Removes this run's reply pipe when one was created.
void removeReplyPipe();
