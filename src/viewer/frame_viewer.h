// The display side of the client: the frame image that every frame is received
// into and shown from, the window, and the receive-and-show loop.
#pragma once

#include <opencv2/core.hpp>

class FrameViewer {
 public:
  // Creates the frame image, reports the frame size on standard output and
  // creates the window. False, once it has said so on standard error, when
  // there is no display to put the window on.
  bool setUp();

  // Receives a frame into the frame image and shows it, pass after pass, until
  // a key is pressed in the window.
  void receiveAndShow(int connection);

  // Releases the frame image; the window goes away with the process.
  void release();

 private:
  cv::Mat frame_;
  int frameSize_ = 0;
  unsigned char* receiveBuffer_ = nullptr;
};
