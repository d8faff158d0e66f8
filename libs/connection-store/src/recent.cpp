/*
 * Keeps the list of recent sessions in recent.json, turning the JSON into RecentSessions and back
 * and changing the list on disk. Reading goes from load through parse_recent down to read_session
 * and read_outcome, and the first error ends the parse and travels back up as text. Writing goes
 * through write_recent to an atomic file replacement in write_locked. The methods that change the
 * list take the mutex in shared_ first and the folder lock second; record and forget_profile keep
 * both from the read to the write, so that two changes through the same store cannot overwrite
 * each other.
 */
#include "connection_store/recent.hpp"

#include <fmt/format.h>

#include "fields.hpp"
#include "files.hpp"
#include "json/records.hpp"
#include "text.hpp"

namespace connection_store {

using json::Failure;
using json::Field;
using json::KeyRule;
using json::Value;

// Control characters count as blanks, runs of blanks shrink to one space, and blanks at both ends
// vanish: "  a\t\n b " becomes "a b". An ill-formed byte comes out as U+FFFD, so the result is
// well-formed UTF-8.
std::string sanitize_message(std::string_view message) {
    std::vector<char32_t> words_joined;
    bool pending_blank = false;
    std::size_t pos = 0;
    while (pos < message.size()) {
        char32_t c = text::next_code_point(message, pos);
        if (text::is_control(c)) c = U' ';
        if (text::is_white_space(c)) {
            // A blank is only noted here and written when a later visible character arrives. That
            // drops trailing blanks, and the test for an empty buffer drops leading ones.
            pending_blank = !words_joined.empty();
            continue;
        }
        if (pending_blank) words_joined.push_back(U' ');
        pending_blank = false;
        words_joined.push_back(c);
    }
    std::string out;
    // The limit counts code points, not bytes, so a multi-byte character is never cut in half. A
    // text of 250 code points yields 200 plus the ellipsis, 201 in all; one of exactly 200 stays
    // unchanged.
    const std::size_t keep = std::min<std::size_t>(words_joined.size(), 200);
    for (std::size_t i = 0; i < keep; ++i) text::append_utf8(out, words_joined[i]);
    if (words_joined.size() > 200) out += "\u2026";
    return out;
}

namespace {

// Accepts two shapes, {"kind": "failed", "message": "x"} and ["failed", "x"]. The tag is taken out
// first and the remainder is gathered in failed_fields, so read_struct can treat it as a plain
// struct in either shape.
Failure read_outcome(const Value& v, RecentOutcome& out) {
    static constexpr std::string_view kExpect = "internally tagged enum RecentOutcome";
    const Value* tag = nullptr;
    std::vector<const Value*> rest;  // array form: the variant's fields after the tag
    Value failed_fields;
    if (v.kind == Value::Kind::Object) {
        failed_fields.kind = Value::Kind::Object;
        for (const auto& m : v.members) {
            // The tag may stand anywhere among the members, so the whole object is scanned before
            // the variant is chosen. A second tag is an error even if both agree.
            if (m.key == "kind") {
                if (tag != nullptr) return std::string("duplicate field `kind`");
                tag = &m.value;
            } else {
                failed_fields.members.push_back(m);
            }
        }
        if (tag == nullptr) return std::string("missing field `kind`");
    } else if (v.kind == Value::Kind::Array) {
        // An empty array has no tag; this check must precede front() and begin() + 1 below.
        if (v.items.empty()) return fmt::format("invalid length 0, expected {}", kExpect);
        tag = &v.items.front();
        failed_fields.kind = Value::Kind::Array;
        failed_fields.items.assign(v.items.begin() + 1, v.items.end());
    } else {
        return json::invalid_type(v, kExpect);
    }
    if (tag->kind != Value::Kind::String) return json::invalid_type(*tag, "variant identifier");
    // What follows the tag is not examined for this variant, so extra members or items do not make
    // it fail.
    if (tag->text == "connected") {
        out = RecentOutcome::connected();
        return std::nullopt;
    }
    if (tag->text == "failed") {
        std::string message;
        std::vector<Field> f = {{"message", true, [&](const Value& x) -> Failure {
                                     auto s = json::read_string(x);
                                     if (!s) return s.error();
                                     message = std::move(*s);
                                     return std::nullopt;
                                 }}};
        if (auto e = json::read_struct(failed_fields, "struct variant RecentOutcome::Failed", f,
                                       KeyRule::Unique)) {
            return e;
        }
        out = RecentOutcome::failed(std::move(message));
        return std::nullopt;
    }
    return json::unknown_variant(tag->text, {"connected", "failed"});
}

Failure read_session(const Value& v, RecentSession& s) {
    // Builds a reader that stores a string in the given member. The returned lambda keeps a
    // reference to that member, so s must outlive the field table.
    auto str = [](std::string& target) {
        return [&target](const Value& x) -> Failure {
            auto r = json::read_string(x);
            if (!r) return r.error();
            target = std::move(*r);
            return std::nullopt;
        };
    };
    std::vector<Field> f = {
        {"profile_id", false,
         [&](const Value& x) -> Failure {
             // An explicit null means the same as no profile. write_recent never emits null; it
             // leaves the key out.
             if (x.kind == Value::Kind::Null) {
                 s.profile_id.reset();
                 return std::nullopt;
             }
             ProfileId id;
             if (auto e = fields::read_profile_id(x, id)) return e;
             s.profile_id = id;
             return std::nullopt;
         }},
        {"name", true, str(s.name)},
        {"host", true, str(s.host)},
        {"port", true,
         [&](const Value& x) -> Failure {
             // The bound matches the 16-bit port, so the cast below loses nothing: 65535 is the
             // largest value that fits.
             auto p = json::read_unsigned(x, 0xFFFF, "u16");
             if (!p) return p.error();
             s.port = static_cast<std::uint16_t>(*p);
             return std::nullopt;
         }},
        {"protocol", false, [&](const Value& x) { return fields::read_protocol(x, s.protocol); }},
        {"at", true, [&](const Value& x) { return fields::read_date_time(x, s.at); }},
        {"outcome", true, [&](const Value& x) { return read_outcome(x, s.outcome); }},
    };
    // Members are filled one at a time, so after a failure s may be partly set; parse_recent drops
    // it in that case.
    return json::read_struct(v, "struct RecentSession", f, KeyRule::Unique);
}

}  // namespace

// Checks form, not policy: any 32-bit schema version is accepted and the number of entries is not
// limited here. load applies the limit.
runtime::Result<RecentSessions, std::string> parse_recent(std::span<const std::uint8_t> bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return runtime::Err{parsed.error()};
    RecentSessions doc;
    std::vector<Field> f = {
        {"schema_version", true,
         [&](const Value& x) -> Failure {
             auto n = json::read_unsigned(x, 0xFFFF'FFFF, "u32");
             if (!n) return n.error();
             doc.schema_version = static_cast<std::uint32_t>(*n);
             return std::nullopt;
         }},
        {"entries", false,
         [&](const Value& x) -> Failure {
             if (x.kind != Value::Kind::Array) return json::invalid_type(x, "a sequence");
             // Entries gather in a local list and reach doc after the last one has been read. One
             // bad entry fails the whole document.
             std::vector<RecentSession> list;
             for (const Value& item : x.items) {
                 RecentSession s;
                 if (auto e = read_session(item, s)) return e;
                 list.push_back(std::move(s));
             }
             doc.entries = std::move(list);
             return std::nullopt;
         }},
    };
    if (auto e = json::read_struct(*parsed, "struct RecentSessions", f, KeyRule::Unique)) {
        return runtime::Err{*e};
    }
    return doc;
}

// The ordered JSON type keeps keys in insertion order, so the assignments below fix the layout of
// the file. Key names must match the tables in parse_recent, read_session and read_outcome.
runtime::Result<std::string, std::string> write_recent(const RecentSessions& document) {
    using nlohmann::ordered_json;
    ordered_json doc = ordered_json::object();
    doc["schema_version"] = document.schema_version;
    ordered_json entries = ordered_json::array();
    for (const auto& s : document.entries) {
        auto at = format_rfc3339(s.at);
        // One time that cannot be formatted stops the whole document, so no entry is silently left
        // out.
        if (!at) return runtime::Err{at.error()};
        ordered_json e = ordered_json::object();
        if (s.profile_id) e["profile_id"] = s.profile_id->text();
        e["name"] = s.name;
        e["host"] = s.host;
        e["port"] = s.port;
        e["protocol"] = std::string(to_string(s.protocol));
        e["at"] = std::move(*at);
        ordered_json outcome = ordered_json::object();
        if (s.outcome.kind == RecentOutcome::Kind::Connected) {
            outcome["kind"] = "connected";
        } else {
            outcome["kind"] = "failed";
            outcome["message"] = s.outcome.message;
        }
        e["outcome"] = std::move(outcome);
        entries.push_back(std::move(e));
    }
    doc["entries"] = std::move(entries);
    return fields::pretty(doc);
}

// Only the path is put together here; the disk is not touched until a load or a write.
RecentStore::RecentStore(const std::filesystem::path& data_folder)
    : path_(data_folder / "recent.json"), shared_(std::make_unique<Shared>()) {}

// Has no error result: problems become a warning beside a default list. It takes no lock itself,
// so record and forget_profile can call it while holding theirs.
RecentLoad RecentStore::load() const {
    RecentLoad result;
    auto bytes = files::read_all(path_);
    if (!bytes) {
        // A file that does not exist yet is the normal first start and gives no warning.
        if (bytes.error().code != ENOENT) result.warning = bytes.error().text;
        return result;
    }
    auto doc = parse_recent({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    if (!doc) {
        result.warning = doc.error();
        return result;
    }
    // The newest entries stand first, so cutting the tail drops the oldest.
    if (doc->entries.size() > kMaxRecentSessions) doc->entries.resize(kMaxRecentSessions);
    result.sessions = std::move(*doc);
    return result;
}

// The caller must hold the mutex and the folder lock. Text is produced before anything else, so a
// serialization error leaves both the counter and the file as they were.
runtime::Result<void, StoreError> RecentStore::write_locked(const RecentSessions& document) {
    auto bytes = write_recent(document);
    if (!bytes) return runtime::Err{StoreError::serialize(bytes.error())};
    // The number becomes part of the temporary file's name. A fresh one per attempt avoids a clash
    // with a temporary left by an earlier attempt of this process.
    const std::uint64_t counter = ++shared_->counter;
    if (auto w = atomic::write_atomically(path_, *bytes, counter); !w) {
        return runtime::Err{StoreError::from_io(path_, w.error())};
    }
    return {};
}

runtime::Result<void, StoreError> RecentStore::write(const RecentSessions& document) {
    std::lock_guard lock(shared_->mutex);
    // The lock object needs a name to live until the end of the scope; it is released after the
    // write and before the mutex.
    VC_TRY_ASSIGN(const FolderLock held, files::lock_folder(path_.parent_path()));
    return write_locked(document);
}

// Puts the session at the front and returns the list as written. With A, B and C stored, recording
// B again gives B, A, C.
runtime::Result<RecentSessions, StoreError> RecentStore::record(RecentSession session) {
    if (session.outcome.kind == RecentOutcome::Kind::Failed) {
        // Done before locking, as it touches nothing shared. It keeps a long or multi-line error
        // text from entering the file.
        session.outcome.message = sanitize_message(session.outcome.message);
    }
    std::lock_guard lock(shared_->mutex);
    VC_TRY_ASSIGN(const FolderLock held, files::lock_folder(path_.parent_path()));
    RecentSessions doc = load().sessions;
    // Host and port alone identify an entry, so a new name or profile replaces the old one. This
    // must run before the insert: afterwards the new entry would match too, and session would
    // already be moved from.
    std::erase_if(doc.entries, [&](const RecentSession& e) {
        return e.host == session.host && e.port == session.port;
    });
    doc.entries.insert(doc.entries.begin(), std::move(session));
    if (doc.entries.size() > kMaxRecentSessions) doc.entries.resize(kMaxRecentSessions);
    doc.schema_version = 1;
    if (auto w = write_locked(doc); !w) return runtime::Err{std::move(w).error()};
    return doc;
}

// Entries without a profile are kept, as are those of other profiles.
runtime::Result<RecentSessions, StoreError> RecentStore::forget_profile(const ProfileId& id) {
    std::lock_guard lock(shared_->mutex);
    VC_TRY_ASSIGN(const FolderLock held, files::lock_folder(path_.parent_path()));
    RecentSessions doc = load().sessions;
    const auto removed = std::erase_if(
        doc.entries, [&](const RecentSession& e) { return e.profile_id && *e.profile_id == id; });
    // Without a match the file is not rewritten, nor created if it was missing.
    if (removed == 0) return doc;
    if (auto w = write_locked(doc); !w) return runtime::Err{std::move(w).error()};
    return doc;
}

// Leaves a document with an empty list rather than deleting the file. It locks through write, so
// it must not be called with the mutex already held.
runtime::Result<RecentSessions, StoreError> RecentStore::clear() {
    RecentSessions doc;
    if (auto w = write(doc); !w) return runtime::Err{std::move(w).error()};
    return doc;
}

}  // namespace connection_store
