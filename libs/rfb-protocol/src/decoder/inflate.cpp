#include "decoder/inflate.hpp"

#include <algorithm>
#include <climits>

namespace rfb_protocol::decoder::detail {

Inflater::Inflater() = default;

Inflater::~Inflater() {
    if (ready_) inflateEnd(&zs_);
}

Inflater::Progress Inflater::inflate(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                                     std::size_t out_len) {
    Progress p;
    if (!ready_) {
        zs_ = z_stream{};
        if (inflateInit(&zs_) != Z_OK) {
            p.error = true;
            return p;
        }
        ready_ = true;
    }
    const uInt avail_in = static_cast<uInt>(std::min<std::size_t>(in_len, UINT_MAX));
    const uInt avail_out = static_cast<uInt>(std::min<std::size_t>(out_len, UINT_MAX));
    // zlib never writes through next_in; its interface predates const.
    zs_.next_in = const_cast<Bytef*>(in);
    zs_.avail_in = avail_in;
    zs_.next_out = out;
    zs_.avail_out = avail_out;
    const int rc = ::inflate(&zs_, Z_SYNC_FLUSH);
    p.consumed = avail_in - zs_.avail_in;
    p.produced = avail_out - zs_.avail_out;
    zs_.next_in = nullptr;
    zs_.next_out = nullptr;
    if (rc == Z_STREAM_END)
        p.stream_end = true;
    else if (rc != Z_OK && rc != Z_BUF_ERROR)
        p.error = true;
    return p;
}

void InflaterDelete::operator()(Inflater* p) const noexcept {
    delete p;
}

}  // namespace rfb_protocol::decoder::detail
