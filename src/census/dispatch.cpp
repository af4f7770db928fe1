/*
 * Routes a parsed census datagram to the MessageHandler method of its kind: requests pass only the
 * sender, and the three kinds that carry records pass the body as well.
 */
#include "census/dispatch.h"

namespace vendrake {

void Dispatch(const ParsedDatagram& message, std::string_view sender, MessageHandler& handler) {
  switch (message.kind) {
    case MessageKind::kRequest:
      handler.OnRequest(sender);
      break;
    case MessageKind::kSummaryRequest:
      handler.OnSummaryRequest(sender);
      break;
    case MessageKind::kAnswer:
      handler.OnAnswer(sender, message.body);
      break;
    case MessageKind::kSummaryAnswer:
      handler.OnSummaryAnswer(sender, message.body);
      break;
    case MessageKind::kCountChange:
      handler.OnCountChange(sender, message.body);
      break;
    // No handler is called, so the datagram is dropped.
    case MessageKind::kUnknown:
      break;
  }
}

}  // namespace vendrake
