// Secrets out of what the server writes. Cameras take a user name and
// password in their URL (rtsp://admin:PASSWORD@camera/stream1), and some
// streams a key in a query parameter (srt://host?passphrase=KEY): in every
// URL of a text, the password and the values of such parameters become ***,
// and the rest stays, so that a line still says which camera.
#pragma once

#include <string>

std::string withoutSecrets(const std::string& text);
