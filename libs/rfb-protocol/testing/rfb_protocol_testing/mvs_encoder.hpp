#pragma once
// A small MultiVariant encoder for tests, fuzz seeds and benchmarks. It
// writes the grammar the decoder reads, from a description of each cell, so
// that tests can state what a host meant and check what the decoder made of
// it. It covers every cell kind and code; it makes no attempt to pick good
// codes for real pictures.

#include <array>
#include <cstdint>
#include <vector>

#include "rfb_protocol/mvs.hpp"

namespace mvs_test {

class BitWriter {
  public:
    void put(std::uint32_t value, unsigned count);
    void bit(bool b) { put(b ? 1 : 0, 1); }
    std::size_t bits() const { return bits_; }
    // The bytes written so far, the last one zero-padded.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t bits_ = 0;
};

// The signed value code read by expand_dc (|v| <= 303).
void put_signed(BitWriter& w, int value);

// One colour as sent: 8-bit Y, 6-bit U and V.
struct Ycc {
    std::uint8_t y = 0, u = 32, v = 32;
};

// An intra DCT cell as coded.
struct DctCell {
    bool repeat = false;            // R
    bool keep_chroma = false;       // K
    bool second_threshold = false;  // S: use T2
    int d_cb = 0, d_cr = 0, d_y = 0;
    // Coarse luma levels by zig-zag position (1..63), before the shift.
    std::array<int, 64> levels{};
    enum class End : std::uint8_t {
        Code,     // the end code after the last nonzero level
        Full,     // code every position up to 63
        RunPast,  // a zero run (c = 3) that reaches past position 63
    };
    End end = End::Code;
    bool use_runs = true;  // code zero stretches as runs where possible
};

struct IntraCell {
    std::uint8_t kind = 0;
    // kind 3 and kind 4 with two colours: one byte per row, MSB leftmost.
    std::array<std::uint8_t, 8> rows{};
    // kind 4
    bool two_colours = false;
    bool reuse = false;
    Ycc first, second;
    // kind 5
    DctCell dct;
    // kind 6
    std::uint16_t entry = 0;
};

struct IntraOptions {
    std::uint8_t t1 = 10, t2 = 20;
    bool end_marker = true;
    std::uint8_t marker = 0x6D;
    // Longest run a header may announce (longer runs are split).
    std::uint32_t max_run = 0xFFFFFFFF;
};

std::vector<std::uint8_t> encode_intra(const std::vector<IntraCell>& cells,
                                       const IntraOptions& options = {});

// Target of a refinement: the values the decoder must end up with.
struct Refinement {
    unsigned last = 0;  // last luma position refined (0..63)
    // Refined luma by zig-zag position (1..last). Where the record's coarse
    // value c is nonzero the value must be c +/- (0 .. 2^shift - 1) away from
    // zero.
    std::array<int, 64> luma{};
    int cr_dc = 0, cb_dc = 0;  // within one step away from the coarse DC
    // Chroma AC by zig-zag position (1..63).
    std::array<int, 64> cr_ac{}, cb_ac{};
};

struct InterCell {
    enum class Op : std::uint8_t { Unchanged, Repeat, CacheNext, CacheEntry, Refine };
    Op op = Op::Unchanged;
    std::uint16_t entry = 0;
    Refinement refinement;
    rfb_protocol::mvs::MvsTileRecord record;  // the cell's record (Refine)
};

struct InterOptions {
    std::uint8_t q1 = 64, q2 = 64;
    bool end_marker = true;
    std::array<std::uint8_t, 3> marker = {0x6D, 0x76, 0x73};
};

std::vector<std::uint8_t> encode_inter(const std::vector<InterCell>& cells,
                                       const InterOptions& options = {});

// Chroma AC in JPEG baseline form with the luminance AC table; `count` as
// the decoder reads it (0x40 and above: all positions).
// One symbol of the luminance AC table.
void put_ac_symbol(BitWriter& w, std::uint8_t run_size);
void put_huffman_ac(BitWriter& w, const std::array<int, 64>& zigzag_values, unsigned count);

std::vector<std::uint8_t> encode_quantisation(const std::array<std::uint8_t, 64>& luma,
                                              const std::array<std::uint8_t, 64>& chroma);

// The coefficient block a coded DCT cell stands for, given the block of the
// previous DCT cell (DC prediction), and its threshold.
rfb_protocol::mvs::MvsCoefficients expected_block(const DctCell& cell,
                                                  const rfb_protocol::mvs::MvsCoefficients& prev,
                                                  std::uint8_t t1, std::uint8_t t2);

}  // namespace mvs_test
