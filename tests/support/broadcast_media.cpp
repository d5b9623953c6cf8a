#include "support/broadcast_media.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

namespace dp::test {

namespace {

constexpr std::size_t kPacket = 188;
constexpr std::int64_t kWrap = std::int64_t{1} << 33;
constexpr double kTicks = 90000;
constexpr unsigned kPatPid = 0;

using Byte = unsigned char;

unsigned pid_of(const Byte* p) {
    return ((p[1] & 0x1f) << 8) | p[2];
}
bool has_adaptation(const Byte* p) {
    return p[3] & 0x20;
}
bool has_payload(const Byte* p) {
    return p[3] & 0x10;
}
bool has_pcr(const Byte* p) {
    return has_adaptation(p) && p[4] >= 7 && (p[5] & 0x10);
}

// Where the payload starts, or kPacket when the packet has none.
std::size_t payload_at(const Byte* p) {
    if (!has_payload(p)) return kPacket;
    std::size_t at = has_adaptation(p) ? 5 + p[4] : 4;
    return at < kPacket ? at : kPacket;
}

// A 33-bit PTS or DTS as a PES header writes it, with its marker bits.
std::int64_t read_stamp(const Byte* b) {
    return (std::int64_t{(b[0] >> 1) & 0x07} << 30) | (std::int64_t{b[1]} << 22) |
           (std::int64_t{b[2] >> 1} << 15) | (std::int64_t{b[3]} << 7) | (b[4] >> 1);
}
void write_stamp(Byte* b, std::int64_t value) {
    b[0] = static_cast<Byte>((b[0] & 0xf1) | (((value >> 30) & 0x07) << 1));
    b[1] = static_cast<Byte>(value >> 22);
    b[2] = static_cast<Byte>(((value >> 14) & 0xfe) | 1);
    b[3] = static_cast<Byte>(value >> 7);
    b[4] = static_cast<Byte>(((value << 1) & 0xfe) | 1);
}
// The 33-bit base of a programme clock reference; its 9-bit extension is left as it is.
std::int64_t read_pcr(const Byte* b) {
    return (std::int64_t{b[0]} << 25) | (std::int64_t{b[1]} << 17) | (std::int64_t{b[2]} << 9) |
           (std::int64_t{b[3]} << 1) | (b[4] >> 7);
}
void write_pcr(Byte* b, std::int64_t value) {
    b[0] = static_cast<Byte>(value >> 25);
    b[1] = static_cast<Byte>(value >> 17);
    b[2] = static_cast<Byte>(value >> 9);
    b[3] = static_cast<Byte>(value >> 1);
    b[4] = static_cast<Byte>((b[4] & 0x7f) | ((value & 1) << 7));
}

// The PES header's PTS in a packet that starts a unit, or none.
std::optional<std::int64_t> pes_pts(const Byte* p) {
    std::size_t at = payload_at(p);
    if (!(p[1] & 0x40) || at + 14 > kPacket) return std::nullopt;
    const Byte* pes = p + at;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !(pes[7] & 0x80)) return std::nullopt;
    return read_stamp(pes + 9);
}

// Moves every time in the packet on by `offset` ticks.
void restamp(Byte* p, std::int64_t offset) {
    const auto moved = [&](std::int64_t t) { return ((t + offset) % kWrap + kWrap) % kWrap; };
    if (has_pcr(p)) write_pcr(p + 6, moved(read_pcr(p + 6)));
    std::size_t at = payload_at(p);
    if (!(p[1] & 0x40) || at + 19 > kPacket) return;
    Byte* pes = p + at;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return;
    int flags = pes[7] >> 6;
    if (flags & 0x02) write_stamp(pes + 9, moved(read_stamp(pes + 9)));
    if (flags == 0x03) write_stamp(pes + 14, moved(read_stamp(pes + 14)));
}

// The packet's clock reference alone, as a muxer sends it while the track has nothing to carry.
void keep_only_pcr(Byte* p) {
    Byte pcr[6];
    std::copy(p + 6, p + 12, pcr);
    p[1] &= 0xbf;                                    // no unit starts here
    p[3] = static_cast<Byte>((p[3] & 0xcf) | 0x20);  // adaptation field only
    p[4] = 183;
    p[5] = 0x10;
    std::copy(pcr, pcr + 6, p + 6);
    std::fill(p + 12, p + kPacket, Byte{0xff});
}

// A section's bytes from the packet that starts it, or empty.
std::string section_of(const Byte* p) {
    std::size_t at = payload_at(p);
    if (!(p[1] & 0x40) || at >= kPacket) return {};
    at += 1 + p[at];
    if (at + 3 > kPacket) return {};
    std::size_t length = ((p[at + 1] & 0x0f) << 8) | p[at + 2];
    if (at + 3 + length > kPacket) return {};
    return std::string(reinterpret_cast<const char*>(p + at), 3 + length);
}

// The stream's layout: its table packets and its two tracks.
struct Layout {
    unsigned pmt = 0, video = 0, audio = 0;
    std::string pat_packet, pmt_packet;
};

std::optional<Layout> layout_of(const std::string& ts) {
    Layout layout;
    bool have_pmt = false;
    for (std::size_t at = 0; at + kPacket <= ts.size(); at += kPacket) {
        const Byte* p = reinterpret_cast<const Byte*>(ts.data() + at);
        if (p[0] != 0x47) return std::nullopt;
        std::string section = section_of(p);
        if (section.empty()) continue;
        const auto byte = [&](std::size_t i) { return static_cast<Byte>(section[i]); };
        if (pid_of(p) == kPatPid && layout.pat_packet.empty() && section.size() >= 16) {
            layout.pmt = ((byte(10) & 0x1f) << 8) | byte(11);
            layout.pat_packet = ts.substr(at, kPacket);
        } else if (!layout.pat_packet.empty() && pid_of(p) == layout.pmt && !have_pmt) {
            layout.pmt_packet = ts.substr(at, kPacket);
            std::size_t i = 12 + (((byte(10) & 0x0f) << 8) | byte(11));
            while (i + 5 <= section.size() - 4) {
                unsigned pid = ((byte(i + 1) & 0x1f) << 8) | byte(i + 2);
                if (byte(i) == 0x1b) layout.video = pid;
                if (byte(i) == 0x0f) layout.audio = pid;
                i += 5 + (((byte(i + 3) & 0x0f) << 8) | byte(i + 4));
            }
            have_pmt = true;
        }
        if (have_pmt) break;
    }
    if (!have_pmt || !layout.video || !layout.audio) return std::nullopt;
    return layout;
}

bool run_quietly(const std::string& command) {
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

}  // namespace

std::string clock_picture_filters(int height, int bits) {
    const int u = height / 45;
    const auto box = [&](int x, int y, int w, int h, const char* color) {
        return "drawbox=x=" + std::to_string(x * u) + ":y=" + std::to_string(y * u) +
               ":w=" + std::to_string(w * u) + ":h=" + std::to_string(h * u) + ":color=" + color +
               ":t=fill";
    };
    // The 0.1 ms keeps a picture stamped at a whole second from reading the second before it.
    std::string filters = box(2, 37, 36, 6, "black") + "," + box(3, 38, 4, 4, "white");
    for (int bit = 0; bit < bits && bit + 1 < kClockSquares; ++bit) {
        filters += "," + box(3 + 5 * (bit + 1), 38, 4, 4, "white") +
                   ":enable='mod(floor((t+0.0001)/" + std::to_string(1 << bit) + "),2)'";
    }
    return filters;
}

std::string clock_tone_source() {
    return "aevalsrc=0.5*sin(2*PI*(" + std::to_string(static_cast<int>(kClockToneHz)) + "+" +
           std::to_string(static_cast<int>(kClockStepHz)) + "*floor(t+0.0001))*t):s=48000:c=stereo";
}

bool make_broadcast_source(const std::string& path, int seconds) {
    // Grain makes every picture costly, as film and sports are; the key frames get three times
    // the bits of the others, as broadcast encoders give them. A key frame forced between the
    // regular ones would be starved by the rate control, so there are none.
    return run_quietly(
        "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25"
        " -f lavfi -i '" +
        clock_tone_source() + "' -t " + std::to_string(seconds) + " -vf \"" +
        clock_picture_filters(1080, 6) +
        ",noise=alls=40:allf=t+u\""
        " -c:v libx264 -preset veryfast -bf 3 -g 12 -keyint_min 12 -sc_threshold 0"
        " -b:v 9M -maxrate 9M -bufsize 18M -x264-params ipratio=3 -pix_fmt yuv420p"
        " -c:a aac -b:a 128k -pes_payload_size 0 -f mpegts '" +
        path + "'");
}

bool cut_recording(const std::string& source, const std::string& path,
                   const std::vector<Piece>& pieces, std::optional<Gap> gap) {
    std::ifstream in(source, std::ios::binary);
    std::string ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto layout = layout_of(ts);
    if (!layout) return false;

    // Each packet's source time in ticks: a track's packets take the time of the unit they
    // belong to, the others that of the latest unit before them.
    const std::size_t count = ts.size() / kPacket;
    std::vector<std::int64_t> times(count);
    std::optional<std::int64_t> base;
    std::map<unsigned, std::int64_t> unit_time;
    std::int64_t latest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Byte* p = reinterpret_cast<const Byte*>(ts.data() + i * kPacket);
        unsigned pid = pid_of(p);
        if (pid == layout->video || pid == layout->audio) {
            if (auto pts = pes_pts(p)) {
                if (!base && pid == layout->video) base = *pts;
                if (base) unit_time[pid] = latest = *pts - *base;
            }
            auto known = unit_time.find(pid);
            times[i] = known == unit_time.end() ? 0 : known->second;
        } else {
            times[i] = latest;
        }
    }
    const auto ticks = [](double seconds) { return std::llround(seconds * kTicks); };

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::map<unsigned, unsigned> counters;
    const Piece* last = nullptr;
    std::string packet(kPacket, '\0');
    Byte* p = reinterpret_cast<Byte*>(packet.data());
    const auto write = [&](const char* from, std::int64_t offset) {
        std::copy(from, from + kPacket, packet.begin());
        unsigned pid = pid_of(p);
        unsigned& counter = counters[pid];
        // Counters move on only with a payload.
        if (has_payload(p)) ++counter;
        p[3] = static_cast<Byte>((p[3] & 0xf0) | ((counter + 15) & 0x0f));
        restamp(p, offset);
        out.write(packet.data(), kPacket);
    };
    for (const Piece& piece : pieces) {
        const std::int64_t offset = ticks(piece.stamp) - ticks(piece.from);
        bool goes_on = last && std::abs(piece.stamp - (last->stamp + last->to - last->from)) < 1e-6;
        if (!goes_on) {
            counters.clear();
            write(layout->pat_packet.data(), 0);
            write(layout->pmt_packet.data(), 0);
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (times[i] < ticks(piece.from) || times[i] >= ticks(piece.to)) continue;
            const char* from = ts.data() + i * kPacket;
            const Byte* source_packet = reinterpret_cast<const Byte*>(from);
            unsigned pid = pid_of(source_packet);
            bool left_out = gap &&
                            pid == (gap->track == Track::video ? layout->video : layout->audio) &&
                            times[i] >= ticks(gap->from) && times[i] < ticks(gap->to);
            if (!left_out) {
                write(from, offset);
            } else if (has_pcr(source_packet)) {
                std::string clock(from, kPacket);
                keep_only_pcr(reinterpret_cast<Byte*>(clock.data()));
                write(clock.data(), offset);
            }
        }
        last = &piece;
    }
    out.close();
    return static_cast<bool>(out);
}

}  // namespace dp::test
