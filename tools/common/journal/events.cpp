#include "journal/events.h"

#include <cstddef>

const std::vector<EventKind>& eventKinds() {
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
  };
  return kinds;
}

const EventKind& kindOf(Event event) {
  return eventKinds()[static_cast<std::size_t>(event)];
}
