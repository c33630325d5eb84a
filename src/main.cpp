// video-client: shows the raw frames that the frame server streams, one window,
// until a key is pressed in it.
#include "stream/connection.h"
#include "viewer/frame_viewer.h"

int main(int /*argc*/, char** /*argv*/) {
  // No failure below stops the run: each is reported where it happens and the
  // window comes up all the same, so the user always has a key to end it with.
  const int connection = openConnection();
  sendStartRequest(connection);

  FrameViewer viewer;
  // With no display there is no window, and no key to end the run with.
  const bool windowed = viewer.setUp();
  if (windowed) {
    viewer.receiveAndShow(connection);
  }

  closeConnection(connection);
  viewer.release();
  return windowed ? 0 : 1;
}
