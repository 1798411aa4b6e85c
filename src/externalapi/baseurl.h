// Rules for the base URL and key of an outside service that the operator enters.
//
// A base URL must use HTTPS, or plain HTTP only to a literal loopback address; it is
// kept in one normal form, so two ways of writing one address compare equal; and a
// stored key never follows a base URL to another address. The functions do no I/O,
// keep no state and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace velmora::externalapi {

// The normal form of a base URL ("" for a blank text), or an error whose text is the
// operator message of the first rule broken.
base::Result<std::string> NormalizeBaseURL(std::string_view raw);

// The patch to merge into `current` (a new map): its base URL in normal form; its key
// emptied when the base URL changes without a new key; "***" turned into the stored
// key otherwise. Fails with NormalizeBaseURL's message for a bad patch base URL.
base::Result<base::Map> PrepareUpdate(const base::Map& current, const base::Map& patch);

// The base URL of an OpenAI-compatible Responses API in the AI settings: a blank
// text stands for fallback; HTTPS, or plain HTTP only to "localhost" or a loopback
// address; no user information, query or fragment; trailing slashes removed, the
// scheme in lower case. The error's text is the operator message.
base::Result<std::string> NormalizeOpenAIBaseURL(std::string_view raw, std::string_view fallback);

// Repairs stored settings in place: a broken base URL clears "api_base_url" and
// "api_key" (and sets "enabled" false where present); a good one is stored in normal
// form. True when the map was cleared or its base URL changed form.
bool Sanitize(base::Map& values);

}  // namespace velmora::externalapi
