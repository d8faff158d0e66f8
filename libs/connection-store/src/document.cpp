/*
 * Turns the JSON text of a bookmark into a ConnectionProfile and back. parse_bookmark parses the
 * bytes into a tree of Value, brings that tree up to the current schema step by step, and only
 * then fills the profile through nested tables of Field, one table per JSON object. The readers
 * share one convention: they take a Value and a target, and return an empty Failure on success or
 * a message on error. write_bookmark builds its output by hand and not from those tables, so a new
 * setting has to be added on both sides. The name lists in the middle serve both directions and
 * tie the written names to the enumerators' order.
 */
#include "connection_store/document.hpp"

#include <fmt/format.h>

#include "fields.hpp"
#include "json/records.hpp"

namespace connection_store {

using json::Failure;
using json::Field;
using json::KeyRule;
using json::Value;

namespace fields {

// The callback answers whether it knows the name, and out changes only when it does. The two empty
// arguments mean that this enumeration has no variant that carries data.
json::Failure read_protocol(const Value& v, Protocol& out) {
    return json::read_variant(v, {{"vnc", "rdp"},
                                  [&](std::string_view n) {
                                      if (n == "vnc")
                                          out = Protocol::Vnc;
                                      else if (n == "rdp")
                                          out = Protocol::Rdp;
                                      else
                                          return false;
                                      return true;
                                  },
                                  {},
                                  {}});
}

// Tests the kind first, so that a number or an object is reported as a wrong type and not as a
// badly written date. The parser's own message is passed on as it is, and out keeps its value on
// failure.
json::Failure read_date_time(const Value& v, DateTime& out) {
    if (v.kind != Value::Kind::String) {
        return json::invalid_type(v, "an RFC 3339 formatted date and time string");
    }
    auto t = parse_rfc3339(v.text);
    if (!t) return t.error();
    out = *t;
    return std::nullopt;
}

json::Failure read_profile_id(const Value& v, ProfileId& out) {
    auto s = json::read_string(v);
    if (!s) return s.error();
    auto id = ProfileId::parse(*s);
    if (!id) return std::string("bookmark id must be a canonical lowercase UUID");
    out = *id;
    return std::nullopt;
}

// Shared writer for finished documents: two-space indent, non-ASCII characters left as UTF-8 and a
// newline at the end. The strict handler makes dump throw on a string that is not valid UTF-8, and
// the catch turns that into an error result, so callers need no try block of their own.
runtime::Result<std::string, std::string> pretty(const nlohmann::ordered_json& doc) {
    try {
        std::string out;
        out.reserve(128);
        out = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
        out += '\n';
        return out;
    } catch (const std::exception& e) {
        return runtime::Err{std::string(e.what())};
    }
}

}  // namespace fields

namespace {

template <class T>
Field bool_field(std::string_view name, T& target) {
    // The lambda keeps a reference to target, so a Field must not outlive the object it fills. The
    // tables in this code are local to a reader and used up by its read_struct call. The false
    // marks the field as not required.
    return {name, false, [&target](const Value& v) -> Failure {
                auto b = json::read_bool(v);
                if (!b) return b.error();
                target = *b;
                return std::nullopt;
            }};
}

template <class T>
Field uint_field(std::string_view name, bool required, T& target, std::uint64_t max,
                 std::string_view type_name) {
    // max has to fit in T, because the cast below narrows without a test of its own; the callers
    // pair 0xFFFF with 16-bit targets. type_name is kept as a view, so it must point to text that
    // outlives the Field, as a literal does.
    return {name, required, [&target, max, type_name](const Value& v) -> Failure {
                auto n = json::read_unsigned(v, max, type_name);
                if (!n) return n.error();
                target = static_cast<T>(*n);
                return std::nullopt;
            }};
}

Field string_field(std::string_view name, bool required, std::string& target) {
    return {name, required, [&target](const Value& v) -> Failure {
                auto s = json::read_string(v);
                if (!s) return s.error();
                target = std::move(*s);
                return std::nullopt;
            }};
}

Field optional_string_field(std::string_view name, std::optional<std::string>& target) {
    return {name, false, [&target](const Value& v) -> Failure {
                // An explicit null clears the target, which gives a document a way to say "not
                // set" besides leaving the key out.
                if (v.kind == Value::Kind::Null) {
                    target.reset();
                    return std::nullopt;
                }
                auto s = json::read_string(v);
                if (!s) return s.error();
                target = std::move(*s);
                return std::nullopt;
            }};
}

// Unit-only enumeration from its written names, in the order of `values`.
template <class E>
Failure read_enum(const Value& v, std::vector<std::string_view> names, const std::vector<E>& values,
                  E& out) {
    // names and values are parallel lists: the position of the matching name picks the enumerator,
    // so "zrle" at index 2 gives kEncodings[2]. values must be at least as long as names, or
    // values[i] reads past its end.
    return json::read_variant(v, {names,
                                  [&](std::string_view n) {
                                      for (std::size_t i = 0; i < names.size(); ++i) {
                                          if (names[i] == n) {
                                              out = values[i];
                                              return true;
                                          }
                                      }
                                      return false;
                                  },
                                  {},
                                  {}});
}

// Each name list here is used in two ways. read_enum pairs it by position with the enumerator list
// beside it, while write_bookmark indexes it directly with the enumerator's numeric value. The
// order must therefore match both the neighbouring list and the enum itself, and a new enumerator
// needs its entry at the same place in both lists; otherwise a setting is written under the wrong
// name or the index runs past the end.
const std::vector<std::string_view> kEncodingNames = {
    "apple_multi_variant", "tight", "zrle", "zlib", "hextile", "copy_rect", "raw"};
const std::vector<EncodingPreference> kEncodings = {EncodingPreference::AppleMultiVariant,
                                                    EncodingPreference::Tight,
                                                    EncodingPreference::Zrle,
                                                    EncodingPreference::Zlib,
                                                    EncodingPreference::Hextile,
                                                    EncodingPreference::CopyRect,
                                                    EncodingPreference::Raw};
const std::vector<std::string_view> kPixelNames = {"auto", "true_color32", "true_color16"};
const std::vector<PixelPreference> kPixels = {PixelPreference::Auto, PixelPreference::TrueColor32,
                                              PixelPreference::TrueColor16};
const std::vector<std::string_view> kSessionNames = {
    "ask", "share_console_asking", "share_console_without_asking", "virtual_display"};
const std::vector<AppleSessionPreference> kSessions = {
    AppleSessionPreference::Ask, AppleSessionPreference::ShareConsoleAsking,
    AppleSessionPreference::ShareConsoleWithoutAsking, AppleSessionPreference::VirtualDisplay};
const std::vector<std::string_view> kScaleModeNames = {"fit", "actual"};
const std::vector<ScaleMode> kScaleModes = {ScaleMode::Fit, ScaleMode::Actual};
const std::vector<std::string_view> kSoundNames = {"local", "off"};
const std::vector<RdpSound> kSounds = {RdpSound::Local, RdpSound::Off};

// One reader for the Apple and RDP resolution types, which must both offer Window, fixed() and a
// default value that means autofit. Accepts the plain strings "autofit" and "window", or an object
// such as {"fixed": {"width": 1920, "height": 1080}}. fixed_name is the type name handed to
// read_struct for the inner object.
template <class Res>
Failure read_resolution(const Value& v, Res& out, std::string_view fixed_name) {
    return json::read_variant(
        v, {{"autofit", "window", "fixed"},
            [&](std::string_view n) {
                if (n == "autofit")
                    out = Res{};
                else if (n == "window")
                    out = Res{Res::Window, 0, 0};
                else
                    return false;
                return true;
            },
            [&](std::string_view n, const Value& data) -> std::optional<Failure> {
                // There are three outcomes here: nullopt says the name is not handled, a Failure
                // with text reports bad data, and an empty Failure says the value was read.
                // Returning nullopt at the end in place of Failure{} would make a good value look
                // like an unknown name.
                if (n != "fixed") return std::nullopt;
                std::uint16_t w = 0, h = 0;
                std::vector<Field> f = {uint_field("width", true, w, 0xFFFF, "u16"),
                                        uint_field("height", true, h, 0xFFFF, "u16")};
                // Both numbers go into locals first, so a bad height does not leave out with just
                // the width changed.
                if (auto e = json::read_struct(data, fixed_name, f, KeyRule::LastWins)) return e;
                out = Res::fixed(w, h);
                return Failure{};
            },
            "struct variant"});
}

// Written either as the string "auto" or as an object with one number, such as {"percent": 150}.
// Unlike a fixed resolution, the data is the bare number and not a further object.
Failure read_scale(const Value& v, RdpScale& out) {
    return json::read_variant(
        v, {{"auto", "percent"},
            [&](std::string_view n) {
                if (n != "auto") return false;
                out = RdpScale{};
                return true;
            },
            [&](std::string_view n, const Value& data) -> std::optional<Failure> {
                if (n != "percent") return std::nullopt;
                auto p = json::read_unsigned(data, 0xFFFF, "u16");
                if (!p) return Failure{p.error()};
                out = RdpScale::percent_of(static_cast<std::uint16_t>(*p));
                return Failure{};
            },
            "newtype variant"});
}

// The document holds the depth itself, such as 24, and not a position in the enumeration. Any
// other number is refused with a message that quotes it. write_bookmark does the reverse with its
// kDepths table, so a new depth needs a change in both.
Failure read_color_depth(const Value& v, RdpColorDepth& out) {
    auto n = json::read_unsigned(v, 0xFFFF'FFFF, "u32");
    if (!n) return n.error();
    switch (*n) {
        case 32:
            out = RdpColorDepth::Bits32;
            return std::nullopt;
        case 24:
            out = RdpColorDepth::Bits24;
            return std::nullopt;
        case 16:
            out = RdpColorDepth::Bits16;
            return std::nullopt;
        case 15:
            out = RdpColorDepth::Bits15;
            return std::nullopt;
        default:
            return fmt::format("{} is not a colour depth of 32, 24, 16 or 15 bits", *n);
    }
}

Failure read_viewer(const Value& v, ViewerOptions& out) {
    std::vector<Field> f = {
        {"scale_mode", false,
         [&](const Value& x) {
             return read_enum(x, kScaleModeNames, kScaleModes, out.scale_mode);
         }},
        bool_field("linear_filtering", out.linear_filtering),
    };
    return json::read_struct(v, "struct ViewerOptions", f, KeyRule::LastWins);
}

Failure read_apple(const Value& v, AppleProfileOptions& out) {
    std::vector<Field> f = {
        {"session", false,
         [&](const Value& x) { return read_enum(x, kSessionNames, kSessions, out.session); }},
        bool_field("high_performance", out.high_performance),
        {"resolution", false,
         [&](const Value& x) {
             return read_resolution(x, out.resolution, "struct variant AppleResolution::Fixed");
         }},
    };
    return json::read_struct(v, "struct AppleProfileOptions", f, KeyRule::LastWins);
}

Failure read_vnc(const Value& v, VncProfileOptions& out) {
    std::vector<Field> f = {
        bool_field("shared", out.shared),
        {"preferred_encodings", false,
         [&](const Value& x) -> Failure {
             if (x.kind != Value::Kind::Array) return json::invalid_type(x, "a sequence");
             // Collected in a separate list and moved over at the end, so one bad entry leaves the
             // earlier preferences untouched. The order of the entries is kept, repeated ones are
             // not merged, and an empty array gives an empty list.
             std::vector<EncodingPreference> list;
             for (const Value& item : x.items) {
                 EncodingPreference e{};
                 if (auto err = read_enum(item, kEncodingNames, kEncodings, e)) return err;
                 list.push_back(e);
             }
             out.preferred_encodings = std::move(list);
             return std::nullopt;
         }},
        {"preferred_pixel_format", false,
         [&](const Value& x) {
             return read_enum(x, kPixelNames, kPixels, out.preferred_pixel_format);
         }},
        {"apple", false, [&](const Value& x) { return read_apple(x, out.apple); }},
    };
    return json::read_struct(v, "struct VncProfileOptions", f, KeyRule::LastWins);
}

Failure read_experience(const Value& v, RdpExperience& out) {
    std::vector<Field> f = {
        bool_field("wallpaper", out.wallpaper),
        bool_field("font_smoothing", out.font_smoothing),
        bool_field("visual_styles", out.visual_styles),
        bool_field("desktop_composition", out.desktop_composition),
        bool_field("window_drag", out.window_drag),
        bool_field("animations", out.animations),
    };
    return json::read_struct(v, "struct RdpExperience", f, KeyRule::LastWins);
}

// null means no program. Otherwise an object with at least a command is needed, and out is
// assigned once the whole object has been read. A missing directory leaves the default of
// RdpProgram.
Failure read_program(const Value& v, std::optional<RdpProgram>& out) {
    if (v.kind == Value::Kind::Null) {
        out.reset();
        return std::nullopt;
    }
    RdpProgram p;
    std::vector<Field> f = {string_field("command", true, p.command),
                            string_field("directory", false, p.directory)};
    if (auto e = json::read_struct(v, "struct RdpProgram", f, KeyRule::LastWins)) return e;
    out = std::move(p);
    return std::nullopt;
}

Failure read_rdp(const Value& v, RdpProfileOptions& out) {
    std::vector<Field> f = {
        {"resolution", false,
         [&](const Value& x) {
             return read_resolution(x, out.resolution, "struct variant RdpResolution::Fixed");
         }},
        {"scale", false, [&](const Value& x) { return read_scale(x, out.scale); }},
        {"color_depth", false,
         [&](const Value& x) { return read_color_depth(x, out.color_depth); }},
        {"experience", false, [&](const Value& x) { return read_experience(x, out.experience); }},
        {"sound", false,
         [&](const Value& x) { return read_enum(x, kSoundNames, kSounds, out.sound); }},
        {"program", false, [&](const Value& x) { return read_program(x, out.program); }},
    };
    return json::read_struct(v, "struct RdpProfileOptions", f, KeyRule::LastWins);
}

// Fills p field by field, so after a failure p may hold a mix of read and default values;
// parse_bookmark then discards it. Fields marked true must be present, and the others leave the
// profile's default when absent. This expects a document already at the current schema, since
// older layouts are dealt with by the upgrade steps.
Failure read_profile(const Value& v, ConnectionProfile& p) {
    std::vector<Field> f = {
        uint_field("schema_version", true, p.schema_version, 0xFFFF'FFFF, "u32"),
        {"id", true, [&](const Value& x) { return fields::read_profile_id(x, p.id); }},
        string_field("name", true, p.name),
        string_field("host", true, p.host),
        uint_field("port", true, p.port, 0xFFFF, "u16"),
        {"protocol", false, [&](const Value& x) { return fields::read_protocol(x, p.protocol); }},
        optional_string_field("username", p.username),
        {"credential_ref", false,
         [&](const Value& x) -> Failure {
             if (x.kind == Value::Kind::Null) {
                 p.credential_ref.reset();
                 return std::nullopt;
             }
             // The message leaves out the text of the reference. A reference that parses is still
             // compared with the bookmark's id later, in parse_bookmark.
             auto s = json::read_string(x);
             if (!s) return s.error();
             auto r = CredentialRef::parse(*s);
             if (!r) return std::string("credential reference is not printable ASCII");
             p.credential_ref = std::move(*r);
             return std::nullopt;
         }},
        optional_string_field("certificate_fingerprint", p.certificate_fingerprint),
        bool_field("standard_security_accepted", p.standard_security_accepted),
        bool_field("view_only", p.view_only),
        bool_field("clipboard", p.clipboard),
        bool_field("automatic_reconnect", p.automatic_reconnect),
        {"viewer", false, [&](const Value& x) { return read_viewer(x, p.viewer); }},
        {"vnc", false, [&](const Value& x) { return read_vnc(x, p.vnc); }},
        {"rdp", false, [&](const Value& x) { return read_rdp(x, p.rdp); }},
        {"created_at", true,
         [&](const Value& x) { return fields::read_date_time(x, p.created_at); }},
        {"updated_at", true,
         [&](const Value& x) { return fields::read_date_time(x, p.updated_at); }},
        {"last_connected_at", false,
         [&](const Value& x) -> Failure {
             // write_bookmark writes null here for a profile that has never been connected, so
             // null has to be accepted for its output to be read back.
             if (x.kind == Value::Kind::Null) {
                 p.last_connected_at.reset();
                 return std::nullopt;
             }
             DateTime t;
             if (auto e = fields::read_date_time(x, t)) return e;
             p.last_connected_at = t;
             return std::nullopt;
         }},
    };
    return json::read_struct(v, "struct ConnectionProfile", f, KeyRule::LastWins);
}

// One step of the upgrade chain: from `from` to from + 1.
struct UpgradeStep {
    std::uint32_t from;
    const char* name;
    // Changes the document in place and returns an empty Failure on success. A step leaves
    // schema_version alone, because the loop in parse_bookmark sets it after each step.
    Failure (*apply)(Value&);
};

// Gives a schema 1 document without a protocol the value "vnc". A protocol that is already there
// is kept, whatever its value, and is judged later by read_protocol.
Failure protocol_field(Value& doc) {
    if (!doc.is_object()) return std::string("bookmark is not an object");
    bool has_protocol = false;
    for (const auto& m : doc.members) has_protocol = has_protocol || m.key == "protocol";
    if (!has_protocol) {
        Value vnc;
        vnc.kind = Value::Kind::String;
        vnc.text = "vnc";
        doc.members.push_back({"protocol", std::move(vnc)});
    }
    return std::nullopt;
}

// Needs one entry for each old version. When kProfileSchemaVersion is raised, a step from the
// previous version has to be added here, even if it changes nothing, or documents of that version
// end in NoUpgradePath.
constexpr UpgradeStep kUpgrades[] = {{1, "protocol_field", &protocol_field}};

void set_schema_version(Value& doc, std::uint32_t version) {
    // The last of repeated keys counts, so appending one sets the version.
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_value = version;
    doc.members.push_back({"schema_version", std::move(v)});
}

// Mirror of read_resolution: {"fixed": {"width": w, "height": h}} for a fixed size and a plain
// string otherwise. For autofit and window the two numbers are ignored and do not reach the
// document.
nlohmann::ordered_json write_resolution(RdpResolution::Kind kind, std::uint16_t w,
                                        std::uint16_t h) {
    switch (kind) {
        case RdpResolution::Autofit:
            return "autofit";
        case RdpResolution::Window:
            return "window";
        case RdpResolution::Fixed:
            break;
    }
    nlohmann::ordered_json size = nlohmann::ordered_json::object();
    size["width"] = w;
    size["height"] = h;
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["fixed"] = std::move(size);
    return o;
}

}  // namespace

// Which members count depends on kind: message for NotJson, UpgradeFailed and Malformed, schema
// for the version errors, to for UpgradeFailed and profile_error for Invalid. Code that builds an
// error must fill the ones its kind prints.
std::string DocumentError::to_string() const {
    switch (kind) {
        case Kind::NotJson:
            return "file is not JSON: " + message;
        case Kind::NotAnObject:
            return "file is not a bookmark object";
        case Kind::MissingSchemaVersion:
            return "bookmark has no schema version";
        case Kind::NewerSchema:
            return fmt::format(
                "bookmark was written by a newer version of this application (schema {})", schema);
        case Kind::NoUpgradePath:
            return fmt::format("no upgrade path from schema {}", schema);
        case Kind::UpgradeFailed:
            return fmt::format("upgrading schema {} to {} failed: {}", schema, to, message);
        case Kind::Malformed:
            return "bookmark is malformed: " + message;
        case Kind::Invalid:
            return profile_error.to_string();
    }
    return {};
}

// Runs in a fixed order: syntax, version, upgrades, fields, then the profile's own validation. The
// version comes before the fields so that a document from a newer schema is reported as such and
// not as malformed. notices may be null; it receives remarks on things that were dropped without
// failing the whole bookmark.
runtime::Result<ConnectionProfile, DocumentError> parse_bookmark(
    std::span<const std::uint8_t> bytes, std::vector<std::string>* notices) {
    using K = DocumentError::Kind;
    auto fail = [](K kind, std::string message = {}, std::uint32_t schema = 0,
                   std::uint32_t to = 0) {
        DocumentError e;
        e.kind = kind;
        e.message = std::move(message);
        e.schema = schema;
        e.to = to;
        return runtime::Err{std::move(e)};
    };

    auto parsed = json::parse(bytes);
    if (!parsed) return fail(K::NotJson, parsed.error());
    Value doc = std::move(*parsed);
    if (!doc.is_object()) return fail(K::NotAnObject);

    const Value* version = nullptr;
    for (const auto& m : doc.members) {
        // No break, so the last of repeated keys wins. That matches KeyRule::LastWins in
        // read_profile and the way set_schema_version appends.
        if (m.key == "schema_version") version = &m.value;
    }
    if (version == nullptr || version->kind != Value::Kind::Unsigned) {
        return fail(K::MissingSchemaVersion);
    }
    // Tested before the cast, which would wrap: 4294967297 would turn into schema 1 and be
    // upgraded. The error has room for 32 bits, so it carries the largest such number in place of
    // the real one.
    if (version->unsigned_value > 0xFFFF'FFFFull) return fail(K::NewerSchema, {}, 0xFFFF'FFFFu);
    // Copied out before the upgrades run, because version points into doc.members and appending
    // members there can move them.
    auto schema = static_cast<std::uint32_t>(version->unsigned_value);
    if (schema == 0) return fail(K::MissingSchemaVersion);
    if (schema > kProfileSchemaVersion) return fail(K::NewerSchema, {}, schema);

    // Each pass moves the document up by exactly one version. A document at 1 gets protocol_field
    // and then a second schema_version member with the value 2; the first one stays in the tree
    // but no longer counts.
    while (schema < kProfileSchemaVersion) {
        const UpgradeStep* step = nullptr;
        for (const auto& s : kUpgrades) {
            if (s.from == schema) step = &s;
        }
        if (step == nullptr) return fail(K::NoUpgradePath, {}, schema);
        if (auto e = step->apply(doc)) return fail(K::UpgradeFailed, *e, schema, schema + 1);
        ++schema;
        set_schema_version(doc, schema);
    }

    ConnectionProfile profile;
    if (auto e = read_profile(doc, profile)) return fail(K::Malformed, *e);
    if (auto v = profile.validate(); !v) {
        // Built by hand because this kind carries the profile's own error, which the fail helper
        // has no parameter for.
        DocumentError e;
        e.kind = K::Invalid;
        e.profile_error = v.error();
        return runtime::Err{std::move(e)};
    }
    // A reference is kept only if it is the one derived from this bookmark's id. With a changed
    // id, or a reference taken from another bookmark, it is dropped and the rest of the profile is
    // still returned.
    if (profile.credential_ref &&
        *profile.credential_ref != CredentialRef::for_bookmark(profile.id)) {
        if (notices != nullptr) {
            // Has to come before the reset below, since the notice quotes the reference.
            notices->push_back(fmt::format(
                "credential reference {} does not belong to bookmark {} and was ignored",
                profile.credential_ref->text(), profile.id.text()));
        }
        profile.credential_ref.reset();
    }
    return profile;
}

// The three times are formatted first because that can fail, for a year outside 0 to 9999; the
// error is then returned before any of the document is built. The remaining failure is text that
// pretty cannot write.
runtime::Result<std::string, std::string> write_bookmark(const ConnectionProfile& p) {
    using nlohmann::ordered_json;
    auto time = [](const DateTime& t) { return format_rfc3339(t); };
    auto created = time(p.created_at);
    if (!created) return runtime::Err{created.error()};
    auto updated = time(p.updated_at);
    if (!updated) return runtime::Err{updated.error()};
    std::optional<std::string> last;
    if (p.last_connected_at) {
        auto l = time(*p.last_connected_at);
        if (!l) return runtime::Err{l.error()};
        last = std::move(*l);
    }

    // ordered_json keeps keys in the order they are added, so the order of the statements below is
    // the order in the file. Moving them changes the text of saved bookmarks though not their
    // meaning.
    ordered_json doc = ordered_json::object();
    doc["schema_version"] = p.schema_version;
    doc["id"] = p.id.text();
    doc["name"] = p.name;
    doc["host"] = p.host;
    doc["port"] = p.port;
    doc["protocol"] = std::string(to_string(p.protocol));
    // Unset optional values leave out their key, which reads back as unset.
    if (p.username) doc["username"] = *p.username;
    if (p.credential_ref) doc["credential_ref"] = p.credential_ref->text();
    if (p.certificate_fingerprint) doc["certificate_fingerprint"] = *p.certificate_fingerprint;
    // Only when set: the documents of every other host stay as they were.
    if (p.standard_security_accepted) doc["standard_security_accepted"] = true;
    doc["view_only"] = p.view_only;
    doc["clipboard"] = p.clipboard;
    doc["automatic_reconnect"] = p.automatic_reconnect;

    ordered_json viewer = ordered_json::object();
    viewer["scale_mode"] =
        std::string(kScaleModeNames[static_cast<std::size_t>(p.viewer.scale_mode)]);
    viewer["linear_filtering"] = p.viewer.linear_filtering;
    doc["viewer"] = std::move(viewer);

    ordered_json vnc = ordered_json::object();
    vnc["shared"] = p.vnc.shared;
    ordered_json encodings = ordered_json::array();
    for (const auto e : p.vnc.preferred_encodings) {
        // Indexes by the enumerator's numeric value, in list order, so read_vnc gets the same
        // sequence back.
        encodings.push_back(std::string(kEncodingNames[static_cast<std::size_t>(e)]));
    }
    vnc["preferred_encodings"] = std::move(encodings);
    vnc["preferred_pixel_format"] =
        std::string(kPixelNames[static_cast<std::size_t>(p.vnc.preferred_pixel_format)]);
    ordered_json apple = ordered_json::object();
    apple["session"] = std::string(kSessionNames[static_cast<std::size_t>(p.vnc.apple.session)]);
    apple["high_performance"] = p.vnc.apple.high_performance;
    apple["resolution"] =
        write_resolution(static_cast<RdpResolution::Kind>(p.vnc.apple.resolution.kind),
                         p.vnc.apple.resolution.width, p.vnc.apple.resolution.height);
    vnc["apple"] = std::move(apple);
    doc["vnc"] = std::move(vnc);

    ordered_json rdp = ordered_json::object();
    rdp["resolution"] =
        write_resolution(p.rdp.resolution.kind, p.rdp.resolution.width, p.rdp.resolution.height);
    if (p.rdp.scale.kind == RdpScale::Auto) {
        rdp["scale"] = "auto";
    } else {
        ordered_json scale = ordered_json::object();
        scale["percent"] = p.rdp.scale.percent;
        rdp["scale"] = std::move(scale);
    }
    // Indexed by the numeric value of RdpColorDepth, so the entries must follow the enum's order,
    // with 32 bits at 0 and 15 bits at 3.
    static constexpr unsigned kDepths[] = {32, 24, 16, 15};
    rdp["color_depth"] = kDepths[static_cast<std::size_t>(p.rdp.color_depth)];
    ordered_json exp = ordered_json::object();
    exp["wallpaper"] = p.rdp.experience.wallpaper;
    exp["font_smoothing"] = p.rdp.experience.font_smoothing;
    exp["visual_styles"] = p.rdp.experience.visual_styles;
    exp["desktop_composition"] = p.rdp.experience.desktop_composition;
    exp["window_drag"] = p.rdp.experience.window_drag;
    exp["animations"] = p.rdp.experience.animations;
    rdp["experience"] = std::move(exp);
    rdp["sound"] = std::string(kSoundNames[static_cast<std::size_t>(p.rdp.sound)]);
    if (p.rdp.program) {
        ordered_json prog = ordered_json::object();
        prog["command"] = p.rdp.program->command;
        prog["directory"] = p.rdp.program->directory;
        rdp["program"] = std::move(prog);
    }
    doc["rdp"] = std::move(rdp);

    doc["created_at"] = std::move(*created);
    doc["updated_at"] = std::move(*updated);
    // Unlike the other optional values, this key is written even when unset, as null.
    doc["last_connected_at"] = last ? ordered_json(*last) : ordered_json(nullptr);
    return fields::pretty(doc);
}

}  // namespace connection_store
