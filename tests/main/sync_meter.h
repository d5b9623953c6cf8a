#pragma once
// What a video element shows and plays, measured in the page as a viewer would notice it. The
// media tell their own clock (support/broadcast_media.h): squares in the picture and a tone whose
// pitch give the source second. A timer in the page logs, every 25 ms, the element's time, the
// second the picture shows (read back through a canvas) and, once the meter listens, the second
// the tone gives (the peak of an analyser fed by the element).
//
// Listening has two costs in WebKitGTK, in both rendering modes, for the page's life:
// - the element's currentTime runs about a second ahead of what is shown and heard; so where the
//   picture stands against the element's time is judged before the meter listens, while sound
//   against picture is judged from the element times at which each shows a new second, which
//   that skew moves alike;
// - the sound reaches the analyser in step with the picture only from a fresh start of playback
//   (a new source): after a seek or a pause it runs up to a second early or late, as buffers
//   queue in WebKit's tap. So sound against picture is judged over playback that runs on from a
//   start, where a file without faults measures within 0.15 s.
// No test framework here, so benchmarks can use it too.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "page_driver.h"
#include "support/broadcast_media.h"

namespace dp::test {

struct SyncSample {
    double time = 0;                    // the element's time
    std::optional<int> sound, picture;  // the second heard and the second shown, when readable
};

// How far apart sound and picture may be and still count as in step: half a second is plainly
// out of step, and a file without faults measures within 0.15 s.
inline constexpr double kInStepSeconds = 0.3;

// The sound's offset against the picture over a stretch of playback.
struct SyncFigure {
    std::vector<double> offsets;  // one per second whose start both tracks showed

    // Whether at least `seconds` seconds were measured, each within kInStepSeconds.
    bool in_step(std::size_t seconds) const {
        return offsets.size() >= seconds &&
               std::all_of(offsets.begin(), offsets.end(),
                           [](double offset) { return std::abs(offset) <= kInStepSeconds; });
    }
    double median() const {
        std::vector<double> sorted = offsets;
        std::sort(sorted.begin(), sorted.end());
        std::size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    std::string describe() const {
        if (offsets.empty()) return "no second was seen to start in both the sound and the picture";
        auto [low, high] = std::minmax_element(offsets.begin(), offsets.end());
        char text[160];
        std::snprintf(text, sizeof text,
                      "the sound %s the picture by %.2f s (median of %zu seconds, %.2f to %.2f)",
                      median() >= 0 ? "ahead of" : "behind", std::abs(median()), offsets.size(),
                      *low, *high);
        return text;
    }
};

// Where the seconds start in one track: the element time of each reading that differs from the
// two readings before it and that the next reading confirms, so that a reading taken while a
// seek lands or a tone fades never counts.
inline std::vector<std::pair<double, int>> second_starts(const std::vector<SyncSample>& samples,
                                                         std::optional<int> SyncSample::*track) {
    std::vector<std::pair<double, int>> readings, starts;
    for (const SyncSample& s : samples) {
        if (s.*track) readings.emplace_back(s.time, *(s.*track));
    }
    for (std::size_t i = 2; i + 1 < readings.size(); ++i) {
        int second = readings[i].second;
        if (readings[i - 2].second == readings[i - 1].second && readings[i - 1].second != second &&
            readings[i + 1].second == second) {
            starts.push_back(readings[i]);
        }
    }
    return starts;
}

// What the meter logged between two take()s.
struct SyncLog {
    std::vector<SyncSample> samples;

    // The sound's offset over the seconds whose sound starts while the element's time goes from
    // `from` to `to`. Each is paired with the start of the same second in the picture nearest
    // to it within half of `period`, the seconds after which the media's clock comes round.
    SyncFigure sync_between(double from, double to, double period = 64) const {
        SyncFigure figure;
        auto pictures = second_starts(samples, &SyncSample::picture);
        for (auto [time, second] : second_starts(samples, &SyncSample::sound)) {
            if (time < from || time > to) continue;
            std::optional<double> nearest;
            for (auto [picture_time, picture_second] : pictures) {
                double offset = picture_time - time;
                if (picture_second == second && std::abs(offset) < period / 2 &&
                    (!nearest || std::abs(offset) < std::abs(*nearest))) {
                    nearest = offset;
                }
            }
            if (nearest) figure.offsets.push_back(*nearest);
        }
        return figure;
    }

    // How far the picture's second runs ahead of the element's time from `from` to `to`: the
    // median of (second shown + 0.5) − element time; none when no picture was read.
    std::optional<double> picture_lead(double from, double to) const {
        std::vector<double> leads;
        for (const SyncSample& s : samples) {
            if (s.picture && s.time >= from && s.time <= to) {
                leads.push_back(*s.picture + 0.5 - s.time);
            }
        }
        if (leads.empty()) return std::nullopt;
        std::nth_element(leads.begin(), leads.begin() + leads.size() / 2, leads.end());
        return leads[leads.size() / 2];
    }

    // How many seconds of the source the sound lags behind the picture, read sample by sample:
    // a figure for sound that comes from another part of the recording altogether. None when
    // no sample read both.
    std::optional<double> heard_behind() const {
        std::vector<double> lags;
        for (const SyncSample& s : samples) {
            if (s.sound && s.picture) lags.push_back(*s.picture - *s.sound);
        }
        if (lags.empty()) return std::nullopt;
        std::nth_element(lags.begin(), lags.begin() + lags.size() / 2, lags.end());
        return lags[lags.size() / 2];
    }

    // What a failure message needs: the figure, the sound's place sample by sample, and what
    // was heard and shown.
    std::string explain(const SyncFigure& figure) const {
        std::string text = figure.describe();
        if (auto behind = heard_behind()) {
            char place[120];
            std::snprintf(place, sizeof place,
                          "; sample by sample, the sound played the source %.1f s %s the picture",
                          std::abs(*behind), *behind > 0 ? "behind" : "ahead of");
            text += place;
        }
        return text + "; heard " + changes(&SyncSample::sound) + "; shown " +
               changes(&SyncSample::picture);
    }

    // Each change of what `track` read, as "element time: second", for failure messages.
    std::string changes(std::optional<int> SyncSample::*track, std::size_t at_most = 30) const {
        std::string text;
        std::optional<int> last;
        std::size_t shown = 0;
        for (const SyncSample& s : samples) {
            if (!(s.*track) || s.*track == last) continue;
            last = s.*track;
            if (++shown > at_most) {
                text += ", …";
                break;
            }
            char change[48];
            std::snprintf(change, sizeof change, "%s%.2f s: %d", text.empty() ? "" : ", ", s.time,
                          *last);
            text += change;
        }
        return text.empty() ? "nothing readable" : text;
    }

    // The last second the picture showed, or none.
    std::optional<int> last_picture() const {
        for (auto s = samples.rbegin(); s != samples.rend(); ++s) {
            if (s->picture) return s->picture;
        }
        return std::nullopt;
    }
};

// The meter on one video element of the page, kept for the page's life.
class SyncMeter {
public:
    SyncMeter(PageDriver& page, std::string element) : page_(page), element_(std::move(element)) {}

    // Puts the meter in place on first use, and starts a new log.
    bool start() { return page_.run_async(script("m.log = []; done(true);")) == true; }

    // Feeds the element's sound to the meter from now on, for good (see the top). The page may
    // start sound only after a user's gesture, so the meter's audio starts with a click on a
    // button of its own.
    bool listen() {
        const std::string button = "sync-meter-" + element_;
        if (page_.run_async(script(R"(m.listen();
                const b = document.createElement('button');
                b.id = )" + base::Json(button).dump() +
                                   R"(;
                b.textContent = 'Listen';
                b.style = 'position: fixed; left: 0; top: 0; z-index: 2147483647';
                b.onclick = () => m.context.resume().then(() => b.remove());
                document.body.append(b);
                done(true);)")) != true ||
            !page_.click("#" + button)) {
            return false;
        }
        return PageDriver::wait_until(
            [&] { return page_.run_async(script("done(m.context.state);")) == "running"; });
    }

    // What was logged since start() or the last take().
    SyncLog take() {
        base::Json logged = page_.run_async(script("done(m.log.splice(0));"));
        SyncLog log;
        if (!logged.is_array()) return log;
        for (const base::Json& entry : logged) {
            SyncSample s;
            s.time = entry[0].get<double>();
            if (entry[1].is_number()) s.sound = entry[1].get<int>();
            if (entry[2].is_number()) s.picture = entry[2].get<int>();
            log.samples.push_back(s);
        }
        return log;
    }

private:
    // A script that finds or makes the element's meter as `m`, then runs `then`.
    std::string script(const std::string& then) const {
        char constants[160];
        std::snprintf(constants, sizeof constants,
                      "const toneHz = %g, stepHz = %g, squares = %d;\n", kClockToneHz, kClockStepHz,
                      kClockSquares);
        return "const v = document.getElementById(" + base::Json(element_).dump() + ");\n" +
               constants + R"(window.syncMeters = window.syncMeters || {};
        let m = window.syncMeters[v.id];
        if (!m) {
          m = window.syncMeters[v.id] = {log: [], tone: () => null};
          // The plate, at two pixels a unit: 36 x 6 units.
          const canvas = document.createElement('canvas');
          canvas.width = 72;
          canvas.height = 12;
          const g = canvas.getContext('2d', {willReadFrequently: true});
          const picture = () => {
            if (v.readyState < 2 || !v.videoHeight) return null;
            const unit = v.videoHeight / 45;
            g.drawImage(v, 2 * unit, 37 * unit, 36 * unit, 6 * unit, 0, 0, 72, 12);
            const pixels = g.getImageData(0, 0, 72, 12).data;
            let second = 0;
            for (let i = 0; i < squares; i++) {
              // The middle 4 x 4 pixels of square i, which spans 8 x 8 pixels from (2 + 10 i, 2).
              let sum = 0;
              for (let y = 4; y < 8; y++) {
                for (let x = 4 + 10 * i; x < 8 + 10 * i; x++) {
                  const at = (y * 72 + x) * 4;
                  sum += (pixels[at] + pixels[at + 1] + pixels[at + 2]) / 3;
                }
              }
              const level = sum / 16;
              // Grey is a picture half drawn, or no clock at all.
              if (level > 96 && level < 160) return null;
              const lit = level >= 160;
              if (i === 0 && !lit) return null;
              if (i > 0 && lit) second += 1 << (i - 1);
            }
            return second;
          };
          m.listen = () => {
            if (m.context) return;
            const context = new AudioContext();
            const analyser = context.createAnalyser();
            analyser.fftSize = 4096;
            analyser.smoothingTimeConstant = 0;
            context.createMediaElementSource(v).connect(analyser);
            analyser.connect(context.destination);
            const spectrum = new Float32Array(analyser.frequencyBinCount);
            const binHz = context.sampleRate / analyser.fftSize;
            const low = Math.floor((toneHz - stepHz) / binHz);
            const high = Math.min(spectrum.length - 2, Math.ceil((toneHz + stepHz * 64) / binHz));
            m.context = context;
            m.tone = () => {
              analyser.getFloatFrequencyData(spectrum);
              let peak = low;
              for (let i = low; i <= high; i++) if (spectrum[i] > spectrum[peak]) peak = i;
              if (!(spectrum[peak] > -60)) return null;
              // Between bins, where the neighbours say the peak lies.
              const [a, b, c] = [spectrum[peak - 1], spectrum[peak], spectrum[peak + 1]];
              const shift = a - 2 * b + c < 0 ? (a - c) / (2 * (a - 2 * b + c)) : 0;
              return Math.round(((peak + shift) * binHz - toneHz) / stepHz);
            };
          };
          setInterval(() => {
            let shown = null;
            try {
              shown = picture();
            } catch (e) {
              shown = null;
            }
            m.log.push([v.currentTime, m.tone(), shown]);
            if (m.log.length > 20000) m.log.splice(0, 10000);
          }, 25);
        }
        )" + then;
    }

    PageDriver& page_;
    std::string element_;
};

}  // namespace dp::test
