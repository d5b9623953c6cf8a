// Draws the application icon (a light play triangle on a dark square) and writes it as the
// default window icon's pixel data (C++), icon.png, icon.ico and icon.icns. Output is
// byte-for-byte reproducible, so the committed icons can be checked against a fresh run.
//
// Usage: make_icons <output-dir>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::array<int, 3> kBackground = {0x07, 0x10, 0x1D};
constexpr std::array<int, 3> kForeground = {0xEC, 0xF2, 0xF8};
constexpr double kDesignSize = 512.0;
// The triangle in design pixels: a vertical left edge and an apex pointing right.
constexpr double kLeftX = 174.0, kTopY = 118.0, kBottomY = 394.0, kApexX = 410.0, kApexY = 256.0;
constexpr int kSamples = 16;  // per axis, for anti-aliased edges

bool inside_triangle(double x, double y) {
    if (x < kLeftX) return false;
    // Above the upper edge (left-top to apex) or below the lower edge (left-bottom to apex).
    double upper = kTopY + (kApexY - kTopY) * (x - kLeftX) / (kApexX - kLeftX);
    double lower = kBottomY + (kApexY - kBottomY) * (x - kLeftX) / (kApexX - kLeftX);
    return y >= upper && y <= lower;
}

// RGBA rows of an icon `size` pixels square, every pixel opaque.
std::vector<std::uint8_t> render(int size) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
    const double scale = kDesignSize / size;
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            int hits = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    double x = (px + (sx + 0.5) / kSamples) * scale;
                    double y = (py + (sy + 0.5) / kSamples) * scale;
                    hits += inside_triangle(x, y);
                }
            }
            double cover = static_cast<double>(hits) / (kSamples * kSamples);
            std::uint8_t* out = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
            for (int c = 0; c < 3; ++c) {
                double v = kBackground[c] + (kForeground[c] - kBackground[c]) * cover;
                out[c] = static_cast<std::uint8_t>(std::lround(v));
            }
            out[3] = 255;
        }
    }
    return rgba;
}

void put_u32_be(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void put_u16_le(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32_le(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(v >> shift));
}

void png_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32_be(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put_u32_be(out, static_cast<std::uint32_t>(
                        crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

std::string encode_png(int size, const std::vector<std::uint8_t>& rgba) {
    std::string raw;
    raw.reserve(rgba.size() + size);
    for (int y = 0; y < size; ++y) {
        raw.push_back(0);  // no row filter
        raw.append(reinterpret_cast<const char*>(&rgba[static_cast<std::size_t>(y) * size * 4]),
                   static_cast<std::size_t>(size) * 4);
    }
    uLongf packed_size = compressBound(raw.size());
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9) != Z_OK) {
        throw std::runtime_error("compression failed");
    }
    packed.resize(packed_size);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put_u32_be(header, static_cast<std::uint32_t>(size));
    put_u32_be(header, static_cast<std::uint32_t>(size));
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
    png_chunk(png, "IHDR", header);
    png_chunk(png, "IDAT", packed);
    png_chunk(png, "IEND", "");
    return png;
}

// Windows icon with PNG-compressed images (readable since Windows Vista).
std::string encode_ico(const std::vector<std::pair<int, std::string>>& images) {
    std::string out;
    put_u16_le(out, 0);
    put_u16_le(out, 1);
    put_u16_le(out, static_cast<std::uint16_t>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const auto& [size, png] : images) {
        out.push_back(static_cast<char>(size >= 256 ? 0 : size));
        out.push_back(static_cast<char>(size >= 256 ? 0 : size));
        out.push_back(0);  // no palette
        out.push_back(0);
        put_u16_le(out, 1);   // colour planes
        put_u16_le(out, 32);  // bits per pixel
        put_u32_le(out, static_cast<std::uint32_t>(png.size()));
        put_u32_le(out, offset);
        offset += static_cast<std::uint32_t>(png.size());
    }
    for (const auto& image : images) out += image.second;
    return out;
}

// Apple icon container with PNG entries of the given OSType codes.
std::string encode_icns(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string body;
    for (const auto& [type, png] : entries) {
        body += type;
        put_u32_be(body, static_cast<std::uint32_t>(png.size() + 8));
        body += png;
    }
    std::string out = "icns";
    put_u32_be(out, static_cast<std::uint32_t>(body.size() + 8));
    return out + body;
}

std::string pixels_source(const std::vector<std::uint8_t>& rgba, int size) {
    std::string out =
        "// Generated by tools/make_icons.cpp; do not edit.\n"
        "#include <cstddef>\n\n"
        "namespace dp::app::generated {\n\n"
        "extern const int kWindowIconSize = " +
        std::to_string(size) +
        ";\n"
        "extern const unsigned char kWindowIconRgba[] =\n";
    static const char* hex = "0123456789abcdef";
    for (std::size_t i = 0; i < rgba.size(); i += 64) {
        out += "    \"";
        for (std::size_t j = i; j < std::min(rgba.size(), i + 64); ++j) {
            out += "\\x";
            out += hex[rgba[j] >> 4];
            out += hex[rgba[j] & 15];
        }
        out += "\"\n";
    }
    out += "    ;\n\n}  // namespace dp::app::generated\n";
    return out;
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_icons <output-dir>\n";
        return 2;
    }
    try {
        const std::string dir = argv[1];
        const auto window_icon = render(512);
        const std::string png512 = encode_png(512, window_icon);
        write_file(dir + "/window_icon.cpp", pixels_source(window_icon, 512));
        write_file(dir + "/icon.png", png512);

        std::vector<std::pair<int, std::string>> ico;
        for (int size : {16, 24, 32, 48, 64, 128, 256})
            ico.emplace_back(size, encode_png(size, render(size)));
        write_file(dir + "/icon.ico", encode_ico(ico));

        write_file(dir + "/icon.icns", encode_icns({{"icp4", encode_png(16, render(16))},
                                                    {"icp5", encode_png(32, render(32))},
                                                    {"ic07", encode_png(128, render(128))},
                                                    {"ic08", encode_png(256, render(256))},
                                                    {"ic09", png512}}));
    } catch (const std::exception& e) {
        std::cerr << "make_icons: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
