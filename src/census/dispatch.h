// From a received census message to the handler of its kind. The network manager, the
// malformed-datagram test and the fuzz target all hand their messages through Dispatch, so that
// what a kind means is decided in one place.
#pragma once

#include <string_view>

#include "census/protocol.h"

namespace vendrake {

// What a peer does with each kind of census message it hears. sender is the address the datagram
// came from; records is the text after the message's first "#".
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // APP_REQ: a peer asks every machine for its local counts.
  virtual void OnRequest(std::string_view sender) = 0;
  // APP_REQ_SUMMARY: a starting peer asks for the network totals.
  virtual void OnSummaryRequest(std::string_view sender) = 0;
  // APP_RES: a peer's local counts, in answer to a request or as its goodbye (all 0).
  virtual void OnAnswer(std::string_view sender, std::string_view records) = 0;
  // APP_RES_SUMMARY: the network totals, for a starting peer.
  virtual void OnSummaryAnswer(std::string_view sender, std::string_view records) = 0;
  // APP_INF: one local count of a peer changed.
  virtual void OnCountChange(std::string_view sender, std::string_view records) = 0;
};

// Calls the handler of the message's kind; a message of an unknown kind is dropped.
void Dispatch(const ParsedDatagram& message, std::string_view sender, MessageHandler& handler);

}  // namespace vendrake
