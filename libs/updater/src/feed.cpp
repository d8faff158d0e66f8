/*
 * Turns the JSON text of an update feed into a FeedRelease or a FeedDownload. The two readers are
 * independent: each checks the nesting, parses the whole text again and looks only at the fields
 * it needs, so a feed can yield a release and still fail to yield a download. The small helpers
 * fetch typed fields, and the first problem found ends the reading with a message that names the
 * field or platform.
 */
#include "updater/feed.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace updater {

namespace {

using Json = nlohmann::json;

// Deeper nesting than a feed ever has is refused before parsing.
constexpr int kMaxDepth = 32;

// Counts brackets outside strings without matching their kinds; unbalanced text only skews the
// count, and Json::parse rejects it afterwards. The escape flag keeps the quote in "a\"[" from
// ending the string, so the bracket after it is not counted.
bool nesting_within_limit(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // 32 open levels pass and the 33rd is refused.
            if (++depth > kMaxDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

runtime::Result<Json, std::string> parse(std::string_view text) {
    if (!nesting_within_limit(text))
        return runtime::Err{fmt::format("the feed nests deeper than {} levels", kMaxDepth)};
    Json doc;
    // The library reports bad JSON by throwing; the exception is turned into an error text here,
    // so callers deal with Result alone.
    try {
        doc = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return runtime::Err{std::string(e.what())};
    }
    if (!doc.is_object()) return runtime::Err{std::string("the feed is not a JSON object")};
    return doc;
}

// `where` is appended to the message and brings its own leading space, as in "missing field `url`
// of the platform `x`"; it is empty for top-level fields.
runtime::Result<std::string, std::string> string_at(const Json& object, const char* key,
                                                    std::string_view where) {
    const auto it = object.find(key);
    if (it == object.end()) return runtime::Err{fmt::format("missing field `{}`{}", key, where)};
    if (!it->is_string())
        return runtime::Err{fmt::format("the field `{}`{} is not a string", key, where)};
    return it->get<std::string>();
}

// A null counts as absent, but a value of another type is an error and not silently dropped.
runtime::Result<std::optional<std::string>, std::string> optional_string(const Json& object,
                                                                         const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return runtime::Err{fmt::format("the field `{}` is not a string", key)};
    return std::optional<std::string>(it->get<std::string>());
}

runtime::Result<ArchiveFormat, std::string> format_of(const std::string& text) {
    if (text == "app") return ArchiveFormat::App;
    if (text == "nsis") return ArchiveFormat::Nsis;
    if (text == "wix") return ArchiveFormat::Wix;
    if (text == "appimage") return ArchiveFormat::AppImage;
    return runtime::Err{
        fmt::format("unknown format `{}`, expected one of `app`, `nsis`, `wix`, `appimage`", text)};
}

runtime::Result<FeedDownload, std::string> download_in(const Json& object, std::string_view where) {
    if (!object.is_object())
        return runtime::Err{fmt::format("the entry{} is not an object", where)};
    FeedDownload d;
    VC_TRY_ASSIGN(d.url, string_at(object, "url", where));
    VC_TRY_ASSIGN(d.signature, string_at(object, "signature", where));
    VC_TRY_ASSIGN(const std::string format, string_at(object, "format", where));
    VC_TRY_ASSIGN(d.format, format_of(format));
    return d;
}

}  // namespace

runtime::Result<FeedRelease, std::string> read_release(std::string_view json) {
    VC_TRY_ASSIGN(const Json doc, parse(json));
    VC_TRY_ASSIGN(std::string text, string_at(doc, "version", ""));
    // A view into `text`, which has to outlive the parse. Every leading lower-case v is cut, so
    // "v1.2.3" is read as 1.2.3, which the strict Version::parse expects.
    std::string_view version = text;
    while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
    FeedRelease release;
    VC_TRY_ASSIGN(release.version, Version::parse(version));
    VC_TRY_ASSIGN(release.notes, optional_string(doc, "notes"));
    VC_TRY_ASSIGN(release.pub_date, optional_string(doc, "pub_date"));
    return release;
}

runtime::Result<FeedDownload, std::string> read_download(std::string_view json,
                                                         std::string_view platform) {
    VC_TRY_ASSIGN(const Json doc, parse(json));
    const auto platforms = doc.find("platforms");
    // Without `platforms` the feed describes one download in its top-level fields, and the
    // requested platform is not compared with anything.
    if (platforms == doc.end() || platforms->is_null()) return download_in(doc, "");
    if (!platforms->is_object())
        return runtime::Err{std::string("the field `platforms` is not an object")};
    // The key must match exactly. Entries of other platforms are not examined, so a faulty one
    // does not get in the way.
    const auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end()) {
        return runtime::Err{fmt::format(
            "the platform `{}` was not found on the response `platforms` object", platform)};
    }
    return download_in(*entry, fmt::format(" of the platform `{}`", platform));
}

}  // namespace updater
