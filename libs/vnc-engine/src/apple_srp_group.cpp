// Which SRP groups the Apple sign-in accepts. The host chooses the group, so
// a hostile host could pick one in which the client's values fall into a
// small subgroup and guess the session key without knowing the password. The
// groups of RFC 5054 Appendix A are taken as they are; any other group only
// when its modulus is a safe prime and its generator spans the large
// subgroup (RFC 5054, section 3.1).
#include <openssl/bn.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vnc_engine/apple_srp.hpp"

namespace vnc_engine::apple_srp {

namespace {

struct KnownGroup {
    int bits;  // for the reader
    std::uint8_t generator;
    const char* modulus_hex;
};

// RFC 5054 Appendix A, the sizes the sign-in supports (128 to 512 bytes).
constexpr KnownGroup kKnownGroups[] = {
    {1024, 2,
     "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576"
     "D674DF7496EA81D3383B4813D692C6E0E0D5D8E250B98BE48E495C1D6089DAD1"
     "5DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
     "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3"},
    {1536, 2,
     "9DEF3CAFB939277AB1F12A8617A47BBBDBA51DF499AC4C80BEEEA9614B19CC4D"
     "5F4F5F556E27CBDE51C6A94BE4607A291558903BA0D0F84380B655BB9A22E8DC"
     "DF028A7CEC67F0D08134B1C8B97989149B609E0BE3BAB63D47548381DBC5B1FC"
     "764E3F4B53DD9DA1158BFD3E2B9C8CF56EDF019539349627DB2FD53D24B7C486"
     "65772E437D6C7F8CE442734AF7CCB7AE837C264AE3A9BEB87F8A2FE9B8B5292E"
     "5A021FFF5E91479E8CE7A28C2442C6F315180F93499A234DCF76E3FED135F9BB"},
    {2048, 2,
     "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050"
     "A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
     "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
     "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
     "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
     "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
     "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
     "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73"},
    {3072, 5,
     "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
     "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
     "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
     "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
     "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
     "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
     "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
     "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
     "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
     "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
     "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
     "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF"},
    {4096, 5,
     "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
     "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
     "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
     "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
     "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
     "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
     "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
     "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
     "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
     "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
     "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
     "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
     "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8"
     "DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3A2"
     "233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
     "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199FFFFFFFFFFFFFFFF"},
};

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bytes strip_zeros(Bytes bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0) ++i;
    return bytes.subspan(i);
}

const std::vector<std::vector<std::uint8_t>>& known_moduli() {
    static const std::vector<std::vector<std::uint8_t>> moduli = [] {
        std::vector<std::vector<std::uint8_t>> out;
        for (const KnownGroup& g : kKnownGroups) {
            BIGNUM* n = nullptr;
            BN_hex2bn(&n, g.modulus_hex);
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(n)));
            BN_bn2bin(n, bytes.data());
            BN_free(n);
            out.push_back(std::move(bytes));
        }
        return out;
    }();
    return moduli;
}

// Safe-prime answers per modulus: testing a 4096-bit number takes seconds,
// and a host offers the same group at every sign-in. Bounded: a host that
// sends a new modulus each time only costs itself the test.
class PrimeCache {
  public:
    std::optional<bool> find(Bytes modulus) {
        std::lock_guard lock(mutex_);
        const auto it = answers_.find(std::vector<std::uint8_t>(modulus.begin(), modulus.end()));
        if (it == answers_.end()) return std::nullopt;
        return it->second;
    }
    void keep(Bytes modulus, bool safe) {
        std::lock_guard lock(mutex_);
        if (answers_.size() >= kMaxAnswers) answers_.clear();
        answers_.emplace(std::vector<std::uint8_t>(modulus.begin(), modulus.end()), safe);
    }

  private:
    static constexpr std::size_t kMaxAnswers = 32;
    std::mutex mutex_;
    std::map<std::vector<std::uint8_t>, bool> answers_;
};

PrimeCache& prime_cache() {
    static PrimeCache cache;
    return cache;
}

// N and (N - 1) / 2 both prime, by OpenSSL's test at its default error bound.
bool is_safe_prime(const BIGNUM* n, BN_CTX* ctx) {
    if (BN_check_prime(n, ctx, nullptr) != 1) return false;
    Bn q(BN_dup(n));
    return q && BN_rshift1(q.get(), q.get()) == 1 && BN_check_prime(q.get(), ctx, nullptr) == 1;
}

}  // namespace

bool is_known_group(Bytes modulus, Bytes generator) {
    const Bytes g = strip_zeros(generator);
    const auto& moduli = known_moduli();
    for (std::size_t i = 0; i < moduli.size(); ++i) {
        if (g.size() == 1 && g[0] == kKnownGroups[i].generator &&
            std::equal(modulus.begin(), modulus.end(), moduli[i].begin(), moduli[i].end())) {
            return true;
        }
    }
    return false;
}

runtime::Result<void, SessionError> check_group(Bytes modulus, Bytes generator) {
    if (is_known_group(modulus, generator)) return {};
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    Bn g(BN_bin2bn(generator.data(), static_cast<int>(generator.size()), nullptr));
    if (!ctx || !n || !g)
        return runtime::Err{invalid("the server's group modulus is not a safe prime")};

    std::optional<bool> safe = prime_cache().find(modulus);
    if (!safe) {
        safe = is_safe_prime(n.get(), ctx.get());
        prime_cache().keep(modulus, *safe);
    }
    if (!*safe) return runtime::Err{invalid("the server's group modulus is not a safe prime")};

    // With N = 2q + 1 the subgroups have the orders 1, 2, q and 2q: g spans
    // the one of order q when g^q = 1 and g is neither 1 nor N - 1.
    Bn q(BN_dup(n.get()));
    Bn g_mod(BN_new());
    Bn n_minus_1(BN_dup(n.get()));
    Bn power(BN_new());
    if (!q || !g_mod || !n_minus_1 || !power || BN_rshift1(q.get(), q.get()) != 1 ||
        BN_sub_word(n_minus_1.get(), 1) != 1 ||
        BN_nnmod(g_mod.get(), g.get(), n.get(), ctx.get()) != 1 || BN_is_zero(g_mod.get()) ||
        BN_is_one(g_mod.get()) || BN_cmp(g_mod.get(), n_minus_1.get()) == 0 ||
        BN_mod_exp(power.get(), g_mod.get(), q.get(), n.get(), ctx.get()) != 1 ||
        !BN_is_one(power.get())) {
        return runtime::Err{
            invalid("the server's group generator does not span its prime-order subgroup")};
    }
    return {};
}

}  // namespace vnc_engine::apple_srp
