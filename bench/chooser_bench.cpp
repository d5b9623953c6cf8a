// Sign-in and the channel chooser with a big channel list in the real program under Xvfb,
// driven through WebKitWebDriver against the fake world's panel.
// Usage: chooser_bench [channels=100000] [sign-ins=5]
//
// - sign-in: from the channel list's last byte (the page's resource timing of the list's
//   request) to a usable chooser (the chooser in the page and a frame drawn with it), with the
//   steps in between: the body read as JSON, the chooser built, the next frame. Goal: under
//   300 ms. Two rows: the list sent at once over loopback, and sent at 100 Mbit/s as over a
//   real link. Reference from the same run: JSON.parse of the same body in the same web view.
// - keystrokes: a search typed into the chooser, from the input event to the next frame: the
//   first letter at once after the chooser has appeared, the first letter a moment later,
//   typing on letter by letter, one letter erased and the field cleared. Goal: every one under
//   16 ms (the letter typed at once, before the page had a moment to itself, is the worst case
//   and shown apart). Reference: the same measure for an input event that does no work, which shows
//   what waiting for the next frame alone costs.
// - scroll: the list scrolled from end to end in 1,500 frames, one step per frame; the frame
//   intervals, and the time of the page's own scroll handling in each. Goal: no frame over 16 ms
//   (counted with 1 ms of slack over 1/60 s). References: a copy of the list, the same size with
//   the same rows, scrolled the same way while the page does nothing on its scroll (what the
//   engine's scrolling and painting cost alone); the same copy with its rows moved into view and
//   renamed on each scroll by a few lines of this benchmark (the least any list showing new rows
//   does); and the same page while nothing moves.
// The program inherits this benchmark's environment: WEBKIT_DISABLE_COMPOSITING_MODE=1 before
// the command measures it with the webview's compositing off.
// Needs a build with test settings (the program must trust the fake world) and node.

#if __has_include("support/fake_world.h")

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/main/page_driver.h"
#include "process_stats.h"

namespace {

using dp::base::Json;
using dp::test::Driver;
using dp::test::FakeWorld;
using dp::test::PageDriver;

// Helpers the scripts share: frames, one keystroke, and the frame intervals of a loop that
// calls `step` once per frame until it answers false.
const char* kHelpers = R"(
    const nextFrame = () => new Promise(resolve => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const search = () => document.querySelector('#picker input[type=search]');
    const keystroke = async (field, text) => {
        const start = performance.now();
        field.value = text;
        field.dispatchEvent(new Event('input'));
        const handled = performance.now();
        await nextFrame();
        return {handler: handled - start, frame: performance.now() - start};
    };
    const frameIntervals = step => new Promise(resolve => {
        const intervals = [];
        let last = 0;
        const frame = time => {
            if (last) intervals.push(time - last);
            last = time;
            if (!step()) return resolve(intervals);
            requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
    });
    // Scrolls `list` from end to end in 1,500 steps, one per frame: the frame intervals.
    const scrollThrough = async (list, each) => {
        const step = Math.max(3 * 44, Math.ceil(list.scrollHeight / 1500));
        list.scrollTop = 0;
        await nextFrame();
        const intervals = await frameIntervals(() => {
            each();
            if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) return false;
            list.scrollTop += step;
            return true;
        });
        return {intervals, end: list.scrollTop + list.clientHeight >= list.scrollHeight - 1};
    };
)";

// One sign-in with the form's fields filled by the script, timed from the list's last byte.
// Also types the first letter at once after the chooser has appeared, then signs out.
std::string sign_in_script(const std::string& user, const std::string& password) {
    return std::string(kHelpers) + "const user = " + Json(user).dump() +
           ", password = " + Json(password).dump() + R"(;
    (async () => {
        performance.clearResourceTimings();
        const picker = document.getElementById('picker');
        // When the page has the body's end: its reader (or its whole-body read) is done.
        let received = 0, built = 0;
        const reads = ReadableStreamDefaultReader.prototype.read;
        ReadableStreamDefaultReader.prototype.read = function () {
            return reads.call(this).then(chunk => {
                if (chunk.done && !received) received = performance.now();
                return chunk;
            });
        };
        const json = Response.prototype.json;
        Response.prototype.json = function () {
            const body = json.call(this);
            if (this.url.includes('get_live_streams')) body.then(() => (received = received || performance.now()));
            return body;
        };
        const watcher = new MutationObserver(() => {
            if (!built && picker.querySelector('input[type=search], select')) built = performance.now();
        });
        watcher.observe(picker, {childList: true, subtree: true});
        document.getElementById('user').value = user;
        document.getElementById('pass').value = password;
        const asked = performance.now();
        document.getElementById('login').requestSubmit();
        const deadline = asked + 60000;
        while (!built && performance.now() < deadline) await new Promise(r => setTimeout(r, 1));
        await new Promise(resolve => requestAnimationFrame(resolve));
        const frame = performance.now();
        await new Promise(resolve => setTimeout(resolve, 0));
        const usable = performance.now();
        Response.prototype.json = json;
        ReadableStreamDefaultReader.prototype.read = reads;
        watcher.disconnect();
        const entry = performance.getEntriesByType('resource').find(e => e.name.includes('get_live_streams'));
        if (!built || !entry || !search()) return done({error: 'no chooser: ' + document.getElementById('status').textContent});
        const first = await keystroke(search(), 's');
        const result = {
            asked, requestStart: entry.startTime,
            lastByte: entry.responseEnd, received, built, frame, usable, firstKey: first,
            rows: document.querySelectorAll('#picker [data-catalog-index]').length,
        };
        document.getElementById('logout').click();
        await nextFrame();
        done(result);
    })().catch(e => done({error: String(e)}));)";
}

// Keystrokes and scrolling in the chooser of a settled sign-in, and the references.
const char* kChooserScript = R"(
    (async () => {
        const field = search();
        const keys = [];
        const add = (name, value) => {
            const row = keys.find(k => k.name === name) || keys[keys.push({name, runs: []}) - 1];
            row.runs.push(value);
        };
        add('first letter, a moment after the chooser appeared', await keystroke(field, 's'));
        const typed = 'sport 4242';
        for (let run = 0; run < 5; run++) {
            await keystroke(field, '');
            add('first letter', await keystroke(field, typed.slice(0, 1)));
            for (let end = 2; end <= typed.length; end++) add('typing on', await keystroke(field, typed.slice(0, end)));
            add('one letter erased', await keystroke(field, typed.slice(0, -1)));
            add('field cleared', await keystroke(field, ''));
        }
        const idle = document.createElement('input');
        for (let run = 0; run < 20; run++) add('reference: an input event that does no work', await keystroke(idle, String(run)));

        const viewport = document.querySelector('#picker label + div > div');
        viewport.scrollTop = 0;
        await nextFrame();
        let still = 0;
        const idleFrames = await frameIntervals(() => ++still < 120);
        // The page's own time per frame: its scroll listener runs between a capturing listener
        // on the document and one added to the list after it.
        let most = 0, began = 0;
        const handlers = [];
        const begin = event => { if (event.target === viewport) began = performance.now(); };
        const end = () => handlers.push(performance.now() - began);
        document.addEventListener('scroll', begin, {capture: true});
        viewport.addEventListener('scroll', end);
        const scrolled = await scrollThrough(viewport, () => {
            most = Math.max(most, viewport.firstElementChild.childElementCount);
        });
        document.removeEventListener('scroll', begin, {capture: true});
        viewport.removeEventListener('scroll', end);
        done({keys, idleFrames, scrolled: scrolled.intervals, handlers, most, end: scrolled.end});
    })().catch(e => done({error: String(e)}));)";

// The scroll references, run on the chooser the script above left.
const char* kScrollReferenceScript = R"(
    (async () => {
        const viewport = document.querySelector('#picker label + div > div');
        // References: a copy of the list with the same size and rows, first left alone while it
        // scrolls, then with its rows moved into view and given other channels' names on each
        // scroll by a few lines here: what drawing new rows costs the engine at the least.
        const plain = viewport.cloneNode(true);
        viewport.after(plain);
        const engine = await scrollThrough(plain, () => {});
        const genres = ['News', 'Sport', 'Cinema', 'Kids', 'Música', 'Documentaire', 'Fußball', 'Ελληνικά',
            'Новости', 'ニュース', 'Arabic عربي', 'Comedy', 'Weather', 'Nature', 'Science'];
        const rows = [...plain.firstElementChild.children];
        const pitch = 44;
        plain.addEventListener('scroll', () => {
            const first = Math.floor(plain.scrollTop / pitch);
            rows.forEach((row, i) => {
                const id = first + i + 1;
                row.style.top = `${(first + i) * pitch}px`;
                row.firstChild.data = `${genres[id % genres.length]} ${id}`;
            });
        });
        const renamed = await scrollThrough(plain, () => {});
        plain.remove();
        done({engine: engine.intervals, renamed: renamed.intervals, end: engine.end && renamed.end});
    })().catch(e => done({error: String(e)}));)";

// JSON.parse of the list's body in the same web view, timed alone.
std::string parse_script(const std::string& url) {
    return "const url = " + Json(url).dump() + R"(;
    (async () => {
        const times = [];
        for (let run = 0; run < 5; run++) {
            const text = await (await fetch(url, {cache: 'no-store', credentials: 'omit'})).text();
            const start = performance.now();
            const value = JSON.parse(text);
            times.push(performance.now() - start);
            if (!Array.isArray(value)) return done({error: 'not a list'});
        }
        done({times});
    })().catch(e => done({error: String(e)}));)";
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double best(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double worst(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::vector<double> numbers(const Json& list) {
    std::vector<double> out;
    if (list.is_array()) {
        for (const Json& value : list) out.push_back(value.get<double>());
    }
    return out;
}

std::string load() {
    std::string text = dp::test::read_text("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

constexpr double kFrameMs = 1000.0 / 60.0;

void print_frames(const char* label, const std::vector<double>& intervals) {
    long over = std::count_if(intervals.begin(), intervals.end(),
                              [](double ms) { return ms > kFrameMs + 1; });
    std::printf("  %s: %zu frames, %ld over %.1f ms, interval median %.1f ms, worst %.1f ms\n",
                label, intervals.size(), over, kFrameMs + 1, median(intervals), worst(intervals));
}

}  // namespace

int main(int argc, char** argv) {
    int channels = argc > 1 ? std::atoi(argv[1]) : 100000;
    int sign_ins = argc > 2 ? std::atoi(argv[2]) : 5;
    if (channels < 41 || channels > 100000 || sign_ins < 1) {
        std::fprintf(stderr, "usage: chooser_bench [channels=100000 (41..100000)] [sign-ins=5]\n");
        return 2;
    }
    const std::string program = dp::bench::program_path();
    if (!std::filesystem::exists(program)) {
        std::printf("chooser_bench: skipped, %s is not built (the shell is off in this build)\n",
                    program.c_str());
        return 0;
    }
    if (!dp::test::on_path("Xvfb") || !dp::test::on_path("WebKitWebDriver")) {
        std::printf("chooser_bench: skipped, Xvfb or WebKitWebDriver is missing\n");
        return 0;
    }

    FakeWorld world(dp::test::flow_hosts());
    std::vector<std::string> env = dp::test::prepare_flow_world(world, channels);
    const std::string user = dp::test::kPanelUser, password = dp::test::kPanelPassword;
    const std::string list_url = dp::test::FakePanel(world, dp::test::kPanelHost)
                                     .api_url(user, password, "get_live_streams");
    char pattern[] = "/tmp/dp-chooser-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    int status = 0;
    {
        Driver driver;
        PageDriver page(driver);
        auto started = driver.start(dir, env);
        if (!started) {
            std::printf("chooser_bench: skipped, %s\n", started.error().c_str());
            std::filesystem::remove_all(dir);
            return 0;
        }
        const std::string service = world.origin(dp::test::kServiceHost);
        bool connected = driver.start_app(program).status == 200 &&
                         PageDriver::wait_until([&] { return page.displayed("#setup"); }) &&
                         page.type("#tenant", service + PageDriver::kEnter) &&
                         PageDriver::wait_until([&] { return page.displayed("#login"); });
        if (!connected) {
            std::fprintf(stderr, "chooser_bench: the service did not connect: %s\n",
                         page.text("#status").c_str());
            status = 1;
        }

        std::printf("chooser_bench, %d channels (load average %s)\n", channels, load().c_str());
        // One row of sign-ins with the list sent as the panel is set to send it.
        auto sign_in_row = [&](const char* row) {
            std::printf("%s:\n", row);
            std::vector<double> to_usable, read, build, frame, first_key;
            for (int run = 0; status == 0 && run < sign_ins; ++run) {
                Json r = page.run_async(sign_in_script(user, password));
                if (!r.is_object() || r.contains("error")) {
                    std::fprintf(stderr, "chooser_bench: the sign-in failed: %s\n",
                                 r.dump().c_str());
                    status = 1;
                    break;
                }
                double last = r["lastByte"].get<double>();
                to_usable.push_back(r["usable"].get<double>() - last);
                read.push_back(r["received"].get<double>() - last);
                build.push_back(r["built"].get<double>() - r["received"].get<double>());
                frame.push_back(r["usable"].get<double>() - r["built"].get<double>());
                first_key.push_back(r["firstKey"]["frame"].get<double>());
                std::printf(
                    "  sign-in %d: request to last byte %.0f ms; last byte to "
                    "the body's end in the page %.0f ms, to chooser built %.0f ms, to usable %.0f "
                    "ms; first letter at once: handler %.1f ms, to next frame %.1f ms\n",
                    run + 1, last - r["requestStart"].get<double>(), read.back(),
                    r["built"].get<double>() - last, to_usable.back(),
                    r["firstKey"]["handler"].get<double>(), first_key.back());
            }
            if (status != 0) return;
            std::printf(
                "sign-in, last byte to usable chooser: median %.0f ms, worst %.0f ms over %d "
                "(goal: under 300 ms); of which the body's way into the page %.0f ms, then the "
                "reading left and building the chooser %.0f ms, "
                "the frame %.0f ms (medians)\n",
                median(to_usable), worst(to_usable), sign_ins, median(read), median(build),
                median(frame));
            std::printf(
                "first letter at once after the chooser appeared, to next frame: median %.1f "
                "ms, worst %.1f ms (goal: under 16 ms)\n",
                median(first_key), worst(first_key));
        };
        sign_in_row("the list sent at once over loopback");
        // As over a 100 Mbit/s link: the page has the time to read the list while it arrives.
        dp::test::FakePanel(world, dp::test::kPanelHost).configure(Json{{"list_rate", 12.5e6}});
        if (status == 0) sign_in_row("the list sent at 100 Mbit/s");
        dp::test::FakePanel(world, dp::test::kPanelHost).configure(Json{{"list_rate", nullptr}});

        if (status == 0) {
            // A settled chooser: signed in again, then a moment for a user to reach the field.
            Json settled = page.run_async(std::string(kHelpers) + R"(
                const user = document.getElementById('user'), pass = document.getElementById('pass');
                user.value = )" + Json(user).dump() +
                                          "; pass.value = " + Json(password).dump() + R"(;
                document.getElementById('login').requestSubmit();
                const look = () => (search() ? setTimeout(() => done(true), 1000) : setTimeout(look, 10));
                look();)");
            Json r =
                settled == true ? page.run_async(std::string(kHelpers) + kChooserScript) : Json();
            Json refs = r.is_object() && !r.contains("error")
                            ? page.run_async(std::string(kHelpers) + kScrollReferenceScript)
                            : Json();
            if (refs.is_object() && !refs.contains("error")) {
                refs["end"] = r["end"] == true && refs["end"] == true;
                r.update(refs);
            } else {
                r = refs;
            }
            if (!r.is_object() || r.contains("error")) {
                std::fprintf(stderr, "chooser_bench: the chooser runs failed: %s\n",
                             r.dump().c_str());
                status = 1;
            } else {
                std::printf("keystrokes, input event to next frame (load average %s):\n",
                            load().c_str());
                for (const Json& row : r["keys"]) {
                    const Json& runs = row["runs"];
                    std::vector<double> handler, next;
                    for (const Json& k : runs) {
                        handler.push_back(k["handler"].get<double>());
                        next.push_back(k["frame"].get<double>());
                    }
                    std::printf(
                        "  %s: to next frame median %.1f ms, worst %.1f ms; handler median %.1f "
                        "ms, worst %.1f ms (%zu)\n",
                        row["name"].get<std::string>().c_str(), median(next), worst(next),
                        median(handler), worst(handler), runs.size());
                }
                std::printf("scroll from end to end (goal: no frame over 16 ms):\n");
                print_frames(
                    r["end"] == true ? "scrolled to the end" : "scrolled (an end not reached)",
                    numbers(r["scrolled"]));
                const std::vector<double> handlers = numbers(r["handlers"]);
                std::printf(
                    "  the page's scroll handling per frame: median %.1f ms, worst %.1f ms\n",
                    median(handlers), worst(handlers));
                print_frames("reference: a copy of the list, left alone", numbers(r["engine"]));
                print_frames("reference: a copy of the list whose rows a few lines move and rename",
                             numbers(r["renamed"]));
                print_frames("reference: the same page while nothing moves",
                             numbers(r["idleFrames"]));
                std::printf("  at most %d rows in the document while scrolling\n",
                            r["most"].get<int>());
            }
        }
        // Last, so that the garbage of its parses is not collected while the chooser is measured.
        Json parse = status == 0 ? page.run_async(parse_script(list_url)) : Json();
        if (status == 0 && parse.is_object() && parse.contains("times")) {
            std::printf(
                "reference: JSON.parse of the same body in the same web view: median %.0f ms, "
                "best %.0f ms\n",
                median(numbers(parse["times"])), best(numbers(parse["times"])));
        } else if (status == 0) {
            std::fprintf(stderr, "chooser_bench: the reference failed: %s\n", parse.dump().c_str());
            status = 1;
        }
    }
    std::filesystem::remove_all(dir);
    return status;
}

#else

#include <cstdio>

int main() {
    std::fprintf(stderr, "chooser_bench needs the tests' support library (DP_BUILD_TESTS)\n");
    return 1;
}

#endif
