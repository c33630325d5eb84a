/*
 * Holds the fixed table that gives each kind of line its priority, message id and readable name,
 * and looks rows up in it. The lookup uses the event's own number as the row's index, so the table
 * and the enum have to change together. Both functions hand out references into the one table,
 * which stay good until the program's static objects are destroyed.
 */
#include "journal/events.h"

#include <cstddef>

const std::vector<EventKind>& eventKinds() {
  // Built on the first call, which C++ makes safe when several threads arrive at once. Rows stand
  // in the order of Event: a row put in or left out midway would give every later event its
  // neighbour's priority and id. The first three have a null id, so whoever reads messageId has to
  // test it before using it as a string.
  static const std::vector<EventKind> kinds{
      {Event::kInfo, Priority::kInfo, nullptr, "a line"},
      {Event::kWarning, Priority::kWarning, nullptr, "a warning"},
      {Event::kError, Priority::kError, nullptr, "an error"},
      {Event::kSourceLive, Priority::kInfo, "0fec466d45ed453492d42e0dd4116a3a", "source live"},
      {Event::kSourceWaitingForKeyframe, Priority::kInfo, "8f4ba4356cd34ae1a43462fcf34b1f59",
       "source waiting for its first keyframe"},
      {Event::kSourceLost, Priority::kWarning, "4cbef69361d3498caa31a4ea06b8efff",
       "source lost or not available"},
      {Event::kSourceBack, Priority::kInfo, "fcdd37c07d274102a98b01f073d193c9", "source back"},
      {Event::kSourceLoginRefused, Priority::kError, "2ac2769db2b94f4680790042e399ab73",
       "source refused the login"},
      {Event::kSourceFrozen, Priority::kWarning, "08953e6bd104430390bc3df7a0d4b0ff",
       "source frozen"},
      {Event::kSourceMovingAgain, Priority::kInfo, "2f72594a5ec940dba97a0c3d9289dd53",
       "source moving again"},
      {Event::kViewerConnected, Priority::kInfo, "b5eda903eae6465b994d536d30f72a13",
       "viewer connected"},
      {Event::kViewerLeft, Priority::kInfo, "fb8d5a781c954e46a8576594b93502e4", "viewer left"},
      {Event::kViewerDropped, Priority::kWarning, "91429dcf5b924687b827203c4125109c",
       "viewer dropped"},
      {Event::kViewerRefused, Priority::kWarning, "408ec92d07d64e88847e2639c7d27456",
       "viewer refused"},
      {Event::kRelaySourceLive, Priority::kInfo, "6cbc609f559e428e8f347ca71f7256e2",
       "relay's source live"},
      {Event::kRelaySourceLost, Priority::kWarning, "28cff52b912d4d1f8de47b5a2a533a48",
       "relay's source lost or not available"},
      {Event::kRelaySourceBack, Priority::kInfo, "664f7886c19f4f52b37b49c4fe7f7049",
       "relay's source back"},
      {Event::kRelaySourceLoginRefused, Priority::kError, "8e554bea7a9547e5b38bec47ec07be45",
       "relay's source refused the login"},
      {Event::kRelayClientRefused, Priority::kWarning, "f19e6a4b8d2a49e9b9968fc184935296",
       "relay's client refused"},
      {Event::kRelayClientMovedOn, Priority::kWarning, "91c89c77c5624d11a1c8902d127f857f",
       "relay's client moved on to a newer keyframe"},
      {Event::kRelayClientDropped, Priority::kWarning, "c051e26a24de4680939d1c98a059cf93",
       "relay's client dropped"},
  };
  return kinds;
}

const EventKind& kindOf(Event event) {
  // kSourceLost is 5 in the enum, counting from kInfo as 0, and so finds the sixth row. The index
  // isn't checked: an Event without a row would read past the table's end.
  return eventKinds()[static_cast<std::size_t>(event)];
}
