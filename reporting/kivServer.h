#pragma once
// The request server: one thread of libkiv that reads request packets from the request pipe and
// answers each in the client's own reply pipe. An event-ID request has the owning part of the system
// raise its injected test event; a JSON request is forwarded to the ZVK as "QuillPost". Started and
// stopped through kivJobManager::startKIVServer and kivJobManager::stopKIVServer.
#include <pthread.h>
#include <sys/types.h>

#include <string>

#include "kivMsgInfra.h"

class KIVServer {
 public:
  // Creates the stop pipe and the server thread; without either there is no server.
  static void initializeKIVServer();
  // Stops the server thread and waits for it (only if it was started).
  static void stopKIVServer();

  // What the server does when the request pipe fails for good (not a would-block or an interrupted
  // read): the thread ends in order and this is called, by default raising SIGTERM so that the daemon
  // stops through its own stop path (stop record, event 435). Tests put their own in.
  using FatalHandler = void (*)();
  static void setFatalHandler(FatalHandler handler);

  // Seam for tests: how the server reads the request pipe (::read by default; null restores it).
  using Reader = ssize_t (*)(int fd, void* buffer, size_t size);
  static void setReader(Reader reader);

  static pthread_t thread;

  // The reply bound: how long the server waits for a client's reply pipe to take the packet.
  static constexpr int kReplyTimeoutMs = 2000;
  // At a stop, the time left for answering the requests still queued (as not sent); the rest are
  // dropped with a log line.
  static constexpr int kStopAnswerBudgetMs = 1000;
};

// The thread body.
void* startTestEventServer(void* unused);

// Handles one request packet as read from the pipe and returns the reply status it earned (0 the
// event reached the ZVK, 1 it did not). Does not reply.
int handleClientRequest(const _KIV_MESSAGE_PACKET& request);

// Writes the reply packet into the reply pipe of process clientPID: only when that process exists and
// its pipe is a FIFO (not a link, not another file) that belongs to the process's user or to root,
// and never waiting for more than the bound.
bool sendResponseToClient(int clientPID, int status, int timeoutMs = KIVServer::kReplyTimeoutMs);

// A JSON text with more than one member (unused by the system; kept for its callers to come).
bool jsonValidate(char* text);
// "QuillPost" of one text, logged under the server's tag. 0 delivered, 1 not delivered.
int sendToZVK(char* text);

// The test-event dispatch: raises the injected test event named by an event-ID request text
// ("<id>[ <location>]") and returns 0 when it was handed on for delivery, 1 when it was refused or
// dropped (unknown ID, an event the handler drops before the first inventory collection, no manager).
int sendTestEventWithEventId(char* text);
// The generic test event (708): raised and delivered here. 0 delivered, 1 not.
int generateTestEvent(int id);

// A client's text as it may appear in a log line: control characters and backslashes escaped, so a
// client cannot start or forge lines.
std::string kivLogSafeText(const std::string& text);
