#pragma once

// The protocol's cryptography in one include: key text forms, sealed
// envelopes, secret boxes and JSON signatures.
#include "protocol/envelope.hpp"
#include "protocol/keys.hpp"
#include "protocol/secretbox.hpp"
#include "protocol/signature.hpp"
