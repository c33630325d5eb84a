// The kinds of line that the frame server and the relay write, each with its
// priority and, for the events that an admin looks for (a source lost, a
// viewer refused), a MESSAGE_ID of its own: `journalctl -u frame-server
// MESSAGE_ID=...` finds every one of a kind, and the message catalogs that
// the package installs (packaging/frame-server.catalog and
// packaging/frame-relay.catalog) explain it under `journalctl -x`.
#pragma once

#include <vector>

// syslog's priorities, as the journal takes them.
enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

enum class Event {
  kInfo,  // a line of no kind of its own
  kWarning,
  kError,
  kSourceLive,
  kSourceWaitingForKeyframe,
  kSourceLost,
  kSourceBack,
  kSourceLoginRefused,
  kSourceFrozen,
  kSourceMovingAgain,
  kViewerConnected,
  kViewerLeft,
  kViewerDropped,
  kViewerRefused,
  // The relay's, whose source and clients are a camera's and the desktops'.
  kRelaySourceLive,
  kRelaySourceLost,
  kRelaySourceBack,
  kRelaySourceLoginRefused,
  kRelayClientRefused,
  kRelayClientMovedOn,
  kRelayClientDropped,
};

struct EventKind {
  Event event;
  Priority priority;
  const char* messageId;  // 32 hexadecimal digits; null for a line of no kind
  const char* name;       // for the catalog's reader, as "source lost"
};

// Every kind, in the order of Event.
const std::vector<EventKind>& eventKinds();
const EventKind& kindOf(Event event);
