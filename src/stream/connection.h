// The one TCP connection to the frame server and the protocol spoken on it.
//
// The client sends a two-byte start request once; the server answers with raw
// frames back to back, each exactly the frame size, with no header of any kind.
#pragma once

// Creates the socket and connects it to the frame server. Reports a failed
// socket creation and a failed connect on standard error and returns the
// descriptor as the socket call gave it, negative when none could be created.
int openConnection();

// Sends the two bytes 0x31 0x00. The outcome is not looked at, and a broken or
// never established connection does not raise SIGPIPE.
void sendStartRequest(int connection);

// Receives one frame of frameSize bytes into buffer. Returns frameSize once the
// frame is whole, the bytes placed when the stream ended part-way (0 when it had
// already ended), or -1 when a receive failed.
int receiveFrame(int connection, unsigned char* buffer, int frameSize);

void closeConnection(int connection);
