// Secrets out of what the server writes. Cameras take a user name and
// password in their URL (rtsp://admin:PASSWORD@camera/stream1), and some
// streams a key or a login in a query parameter (srt://host?passphrase=KEY,
// ?streamid=#!::u=admin,s=SESSION): in every URL of a text, the password and
// the values of such parameters become ***, and the rest stays, so that a
// line still says which camera.
//
// A URL is read as loosely as the libraries that open it read one, and then
// some, so that what one of them might take for a secret is hidden however it
// is written: a scheme with two slashes, one or none; the user's password up
// to the last @ that comes before a host, a / # or ? in it or not; the query
// from its first ? to the URL's end, # and all; a URL within a query value,
// as it is or percent-encoded.
#pragma once

#include <string>

std::string withoutSecrets(const std::string& text);
