// The credential store over the freedesktop Secret Service, through
// libsecret's synchronous API (called from the application's blocking pool).

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "connection_store/credential.hpp"
#include "text.hpp"

namespace connection_store {
namespace {

// Lookups match on the schema name as well as the attributes, because the flags are
// SECRET_SCHEMA_NONE. Changing the name or an attribute key would hide items stored before. The
// entry with a null name ends the attribute list, and static storage keeps the returned pointer
// valid.
const SecretSchema* schema() {
    static const SecretSchema kSchema = {"vellicast",
                                         SECRET_SCHEMA_NONE,
                                         {
                                             {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         },
                                         0,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};
    return &kSchema;
}

// Owns the attribute table that selects one credential; store, retrieve and remove build it the
// same way, so they address the same item. Keys are literals and are not freed, while values are
// GLib copies released by g_free. Copying is disabled because two owners would drop the same
// reference twice.
struct Attributes {
    GHashTable* table;
    explicit Attributes(const CredentialRef& reference)
        : table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free)) {
        // The length is passed explicitly, and g_strndup adds the terminating null that the
        // table's string values need.
        g_hash_table_insert(table, const_cast<char*>("service"),
                            g_strndup(kCredentialService.data(), kCredentialService.size()));
        g_hash_table_insert(table, const_cast<char*>("account"),
                            g_strdup(reference.text().c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

// Receives the error of one GLib call and frees it on every return path. GLib expects the pointer
// to be null before the call, so use a fresh holder for each call.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
};

// Error codes are numbered separately in each domain, so a code means nothing until the domain
// matches. The caller must pass a non-null error.
bool is_one_of(const GError* e, GQuark domain, std::initializer_list<int> codes) {
    if (e->domain != domain) return false;
    for (const int c : codes) {
        if (e->code == c) return true;
    }
    return false;
}

// Sorts errors into three results: service unavailable, access refused, and a general failure that
// carries the details. An error outside both lists ends in the last one.
CredentialError map_error(const GError* e) {
    // Nobody owns, or can start, the Secret Service on this bus.
    if (is_one_of(
            e, G_DBUS_ERROR,
            {G_DBUS_ERROR_SERVICE_UNKNOWN, G_DBUS_ERROR_NAME_HAS_NO_OWNER, G_DBUS_ERROR_NO_SERVER,
             G_DBUS_ERROR_SPAWN_EXEC_FAILED, G_DBUS_ERROR_SPAWN_FORK_FAILED,
             G_DBUS_ERROR_SPAWN_CHILD_EXITED, G_DBUS_ERROR_SPAWN_CHILD_SIGNALED,
             G_DBUS_ERROR_SPAWN_FAILED, G_DBUS_ERROR_SPAWN_SERVICE_INVALID,
             G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND, G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID,
             G_DBUS_ERROR_SPAWN_FILE_INVALID, G_DBUS_ERROR_SPAWN_NO_MEMORY})) {
        return CredentialError::unavailable();
    }
    // A locked collection the user did not unlock, a dismissed prompt, or a
    // refusal by the service.
    if (is_one_of(e, SECRET_ERROR, {SECRET_ERROR_IS_LOCKED}) ||
        is_one_of(e, G_IO_ERROR, {G_IO_ERROR_CANCELLED, G_IO_ERROR_PERMISSION_DENIED}) ||
        is_one_of(e, G_DBUS_ERROR, {G_DBUS_ERROR_ACCESS_DENIED, G_DBUS_ERROR_AUTH_FAILED})) {
        return CredentialError::access_denied();
    }
    // The message is replaced by an empty text when null, since formatting a null C string is an
    // error. A timeout reads "Secret Service error g-io-error-quark 24: " followed by the message.
    return CredentialError::failure(fmt::format("Secret Service error {} {}: {}",
                                                g_quark_to_string(e->domain), e->code,
                                                e->message != nullptr ? e->message : ""));
}

// The session bus must be reachable before the Secret Service can be.
std::optional<CredentialError> check_bus() {
    ErrorHolder err;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.error);
    // Whatever kept the bus from opening, the answer is "unavailable"; map_error is not consulted.
    if (bus == nullptr) return CredentialError::unavailable();
    // This drops only the reference obtained above. The session connection is shared within the
    // process.
    g_object_unref(bus);
    return std::nullopt;
}

}  // namespace

// Storing again under the same reference replaces the earlier secret, because libsecret updates an
// item whose attributes match.
runtime::Result<void, CredentialError> SecretServiceCredentialStore::store(
    const CredentialRef& reference, const Secret& secret) {
    if (auto e = check_bus()) return runtime::Err{*e};
    Attributes attributes(reference);
    // The explicit length lets the secret contain null bytes. The bytes are not checked for UTF-8
    // here; retrieve does that.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "text/plain");
    ErrorHolder err;
    const std::string label = fmt::format("Vellicast password {}", reference.text());
    const gboolean ok =
        secret_password_storev_binary_sync(schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), value, nullptr, &err.error);
    // Released before the results are examined, so the error returns below need no cleanup of
    // their own.
    secret_value_unref(value);
    if (err.error != nullptr) return runtime::Err{map_error(err.error)};
    // Covers a refusal that comes without a GError, which would otherwise pass for success.
    if (!ok)
        return runtime::Err{
            CredentialError::failure("Secret Service error: the secret was not stored")};
    return {};
}

// Three outcomes are kept apart: an error, an empty optional when no item matches, and the secret
// itself.
runtime::Result<std::optional<Secret>, CredentialError> SecretServiceCredentialStore::retrieve(
    const CredentialRef& reference) {
    if (auto e = check_bus()) return runtime::Err{*e};
    Attributes attributes(reference);
    ErrorHolder err;
    SecretValue* value =
        secret_password_lookupv_binary_sync(schema(), attributes.table, nullptr, &err.error);
    if (err.error != nullptr) {
        if (value != nullptr) secret_value_unref(value);
        return runtime::Err{map_error(err.error)};
    }
    if (value == nullptr) return std::optional<Secret>{};
    gsize length = 0;
    // The pointer refers to memory owned by value, so the Secret has to be built before the unref
    // below.
    const gchar* data = secret_value_get(value, &length);
    Secret secret(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length));
    // libsecret keeps the value in its wiped, non-pageable memory.
    secret_value_unref(value);
    if (!text::is_valid_utf8(secret.view())) return runtime::Err{CredentialError::invalid_utf8()};
    return std::optional<Secret>{std::move(secret)};
}

// The result tells whether something was deleted. Finding no match gives false, not an error, so
// removing twice is harmless.
runtime::Result<bool, CredentialError> SecretServiceCredentialStore::remove(
    const CredentialRef& reference) {
    if (auto e = check_bus()) return runtime::Err{*e};
    Attributes attributes(reference);
    ErrorHolder err;
    const gboolean removed =
        secret_password_clearv_sync(schema(), attributes.table, nullptr, &err.error);
    if (err.error != nullptr) return runtime::Err{map_error(err.error)};
    return removed != FALSE;
}

}  // namespace connection_store
