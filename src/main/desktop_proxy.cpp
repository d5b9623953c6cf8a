#include "main/desktop_proxy.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/url.h"

namespace dp::app {

namespace {

using Clock = std::chrono::steady_clock;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

// How many origins keep their last answer, and how many lookups may be overdue at once, so that a
// resolver that hangs for every origin piles up neither memory nor lookups.
constexpr std::size_t kRememberedOrigins = 32;
constexpr int kOverdueLimit = 8;

// What the resolver answered for each origin, and the lookups that their requests gave up on and
// that are not answered yet. Any thread; every field is guarded by the mutex.
class Origins {
public:
    // Whether `origin` may be asked: no lookup of it is overdue, and only a few of others.
    bool may_ask(const std::string& origin) {
        std::lock_guard lock(mutex_);
        return overdue_total_ < kOverdueLimit && !overdue_.contains(origin);
    }
    // The last answer for `origin`; none when there was none or when it was direct.
    std::optional<std::string> last(const std::string& origin) {
        std::lock_guard lock(mutex_);
        auto found = find(origin);
        return found == last_.end() ? std::nullopt : found->second;
    }
    void remember(const std::string& origin, std::optional<std::string> proxy) {
        std::lock_guard lock(mutex_);
        if (auto found = find(origin); found != last_.end()) last_.erase(found);
        // The most recent first; the origin answered longest ago makes room.
        last_.emplace(last_.begin(), origin, std::move(proxy));
        if (last_.size() > kRememberedOrigins) last_.pop_back();
    }
    void give_up(const std::string& origin) {
        std::lock_guard lock(mutex_);
        ++overdue_[origin];
        ++overdue_total_;
    }
    void overdue_answered(const std::string& origin) {
        std::lock_guard lock(mutex_);
        if (auto found = overdue_.find(origin); found != overdue_.end() && --found->second == 0) {
            overdue_.erase(found);
        }
        --overdue_total_;
    }

private:
    using Answers = std::vector<std::pair<std::string, std::optional<std::string>>>;
    Answers::iterator find(const std::string& origin) {
        return std::find_if(last_.begin(), last_.end(),
                            [&](const auto& entry) { return entry.first == origin; });
    }

    std::mutex mutex_;
    Answers last_;
    std::map<std::string, int> overdue_;
    int overdue_total_ = 0;
};

// One lookup, shared by the request that waits for it and by GIO's answer, which may come after
// the request stopped waiting. Any thread; the fields below the mutex are guarded by it.
struct Lookup {
    Lookup(GProxyResolver* source, std::string asked, std::shared_ptr<Origins> known)
        : resolver(G_PROXY_RESOLVER(g_object_ref(source))),
          address(std::move(asked)),
          origins(std::move(known)) {}

    ObjectPtr<GProxyResolver> resolver;
    const std::string address;
    const ObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    const std::shared_ptr<Origins> origins;

    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
    bool given_up = false;
    std::optional<std::string> proxy;

    void answer(std::optional<std::string> found) {
        // An answer that comes late still tells what the origin's requests are to use.
        origins->remember(address, found);
        settle(std::move(found));
    }
    // No answer (a PAC script that failed, a cancelled lookup): libcurl's own choice stands.
    void fail() { settle(std::nullopt); }

private:
    void settle(std::optional<std::string> found) {
        std::lock_guard lock(mutex);
        answered = true;
        proxy = std::move(found);
        if (given_up) origins->overdue_answered(address);
        changed.notify_all();
    }
};

// A reference to a lookup handed through GLib's untyped user data.
using Carried = std::shared_ptr<Lookup>;

gpointer carry(std::shared_ptr<Lookup> lookup) {
    return std::make_unique<Carried>(std::move(lookup)).release();
}

std::unique_ptr<Carried> take_carried(gpointer data) {
    return std::unique_ptr<Carried>(static_cast<Carried*>(data));
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    auto lookup = take_carried(data);
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &error);
    if (!proxies) {
        g_clear_error(&error);
        (*lookup)->fail();
        return;
    }
    std::vector<std::string> answers;
    for (gchar** p = proxies; *p; ++p) answers.emplace_back(*p);
    g_strfreev(proxies);
    (*lookup)->answer(curl_proxy(answers));
}

gboolean begin_lookup(gpointer data) {
    const Carried& lookup = *static_cast<Carried*>(data);
    g_proxy_resolver_lookup_async(lookup->resolver.get(), lookup->address.c_str(),
                                  lookup->cancellable.get(), on_answer, carry(lookup));
    return G_SOURCE_REMOVE;
}

void drop_carried(gpointer data) {
    take_carried(data);
}

gboolean quit_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

// The resolver's asynchronous lookups run on a main context of their own, on one thread for the
// life of the hook: an answer that comes after its request gave up still lands, and a resolver
// that never answers takes no thread per request. Any thread may resolve.
class DesktopLookups {
public:
    DesktopLookups(GProxyResolver* resolver, std::chrono::milliseconds limit)
        : resolver_(G_PROXY_RESOLVER(g_object_ref(resolver))),
          limit_(limit),
          context_(g_main_context_new()),
          loop_(g_main_loop_new(context_, FALSE)) {
        try {
            thread_ = std::thread([context = context_, loop = loop_] {
                g_main_context_push_thread_default(context);
                g_main_loop_run(loop);
                g_main_context_pop_thread_default(context);
            });
        } catch (const std::system_error&) {
            // Without the thread nothing is asked: libcurl's own choice stands.
        }
    }
    DesktopLookups(const DesktopLookups&) = delete;
    DesktopLookups& operator=(const DesktopLookups&) = delete;
    ~DesktopLookups() {
        if (thread_.joinable()) {
            g_main_context_invoke(context_, quit_loop, loop_);
            thread_.join();
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    std::optional<std::string> resolve(const std::string& url, const base::Interrupt& interrupt) {
        auto address = proxy_lookup_address(url);
        if (!address) return std::nullopt;
        if (!thread_.joinable() || !origins_->may_ask(*address) || interrupt.fired()) {
            return origins_->last(*address);
        }
        auto lookup = std::make_shared<Lookup>(resolver_.get(), std::move(*address), origins_);
        g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, begin_lookup, carry(lookup),
                                   drop_carried);
        auto wake = interrupt.subscribe([lookup] {
            std::lock_guard lock(lookup->mutex);
            lookup->changed.notify_all();
        });
        auto until = Clock::now() + limit_;
        if (auto deadline = interrupt.deadline()) until = std::min(until, *deadline);

        std::unique_lock lock(lookup->mutex);
        lookup->changed.wait_until(lock, until,
                                   [&] { return lookup->answered || interrupt.fired(); });
        if (lookup->answered) return lookup->proxy;
        lookup->given_up = true;
        origins_->give_up(lookup->address);
        lock.unlock();
        // The request is dropped: its lookup is of no more use. One that merely outlived the
        // limit goes on, so that a stuck origin is not asked again until it answers.
        if (interrupt.fired()) g_cancellable_cancel(lookup->cancellable.get());
        return origins_->last(lookup->address);
    }

private:
    const ObjectPtr<GProxyResolver> resolver_;
    const std::chrono::milliseconds limit_;
    const std::shared_ptr<Origins> origins_ = std::make_shared<Origins>();
    GMainContext* const context_;
    GMainLoop* const loop_;
    std::thread thread_;
};

}  // namespace

std::optional<std::string> proxy_lookup_address(std::string_view url) {
    auto parsed = base::Url::parse(url);
    if (!parsed) return std::nullopt;
    auto origin = parsed->origin();
    if (!origin) return std::nullopt;
    return origin->serialize();
}

std::optional<std::string> curl_proxy(const std::vector<std::string>& answers) {
    for (const auto& answer : answers) {
        const auto end = answer.find("://");
        if (end == std::string::npos) continue;
        std::string scheme = answer.substr(0, end);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::string rest = answer.substr(end);
        if (scheme == "direct") return std::nullopt;
        if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a") {
            return scheme + rest;
        }
        // GIO's SOCKS5 hands the host name to the proxy, which libcurl calls "socks5h".
        if (scheme == "socks5") return "socks5h" + rest;
    }
    return std::nullopt;
}

base::ProxyResolver desktop_proxy_resolver(GProxyResolver* resolver,
                                           std::chrono::milliseconds limit) {
    auto lookups = std::make_shared<DesktopLookups>(resolver, limit);
    return [lookups](const std::string& url, const base::Interrupt& interrupt) {
        return lookups->resolve(url, interrupt);
    };
}

void install_desktop_proxy() {
    // Owned by GIO for the life of the process.
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (!resolver) return;
    base::set_proxy_resolver(desktop_proxy_resolver(resolver, kProxyLookupLimit));
}

}  // namespace dp::app
