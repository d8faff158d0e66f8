#pragma once
// The local file name a download of a host's item lands under.

#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace vnc_engine::transfer {

// The file name a download of `remote_path` lands under (its last
// component), or why no download of it can land anywhere: a name that is
// empty, "." or "..", too long, or holds a separator, a NUL or a control
// character. Every download is checked the same way before it starts.
runtime::Result<std::string, std::string> local_item_name(std::string_view remote_path);

}  // namespace vnc_engine::transfer
