// bridge_status.h - the cloud_bridge program's retained status document as a
// bus subscriber sees it: every document parsed strictly, kept in order of
// arrival, and waited for by what it says.
#pragma once

#include <json-c/json.h>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <string>
#include <vector>

#include "broker.h"

// Parses status messages as they arrive and lets a test wait until one of them meets a condition.
// The libmosquitto network thread runs the message callback, which appends the raw text and its
// parsed form to two lists under one mutex. The test thread polls copies of those lists, so its
// conditions run without the lock. A test that takes count() before it triggers an event, and
// waits from that index, cannot be satisfied by an older document.
inline std::string status_topic(const std::string &serial) { return "ipc/" + serial + "/cloud_bridge/status"; }

// One status document, parsed strictly.
struct Status {
    // Null when the text did not parse. Copies of a Status share this one tree, so readers must
    // leave it unchanged.
    std::shared_ptr<json_object> doc;
    bool retained = false;

    // Walks a dotted path one key at a time: "a.b" looks up "a", moves start to 2, then looks up
    // "b" and stops as no dot is left. A missing key, a step into something that is not an object
    // and a JSON null all give nullptr. The pointer is borrowed and lives only as long as doc.
    json_object *at(const char *path) const
    {
        json_object *o = doc.get();
        std::string p(path);
        size_t start = 0;
        while (o) {
            const size_t dot = p.find('.', start);
            const std::string key = p.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            json_object *next = nullptr;
            if (!json_object_object_get_ex(o, key.c_str(), &next))
                return nullptr;
            o = next;
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        return o;
    }
    std::string str(const char *path) const
    {
        json_object *v = at(path);
        return v && json_object_is_type(v, json_type_string) ? json_object_get_string(v) : "<absent>";
    }
    // Integers only: a number written as 1.0 or "1" gives -1, just as an absent one does, so a
    // real -1 cannot be told apart.
    long long num(const char *path) const
    {
        json_object *v = at(path);
        return v && json_object_is_type(v, json_type_int) ? json_object_get_int64(v) : -1;
    }
    std::vector<std::string> keys(const char *path = nullptr) const
    {
        std::vector<std::string> out;
        json_object *o = path ? at(path) : doc.get();
        if (o && json_object_is_type(o, json_type_object)) {
            json_object_object_foreach(o, k, v)
            {
                (void)v;
                out.push_back(k);
            }
        }
        return out;
    }
};

inline Status parse_status(const std::string &text, bool retained)
{
    Status s;
    s.retained = retained;
    json_tokener *tok = json_tokener_new();
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    json_object *o = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    // Text that ends too early leaves the tokener waiting for more input, which is not success
    // either, so a truncated document also ends up with a null doc.
    if (json_tokener_get_error(tok) != json_tokener_success) {
        json_object_put(o);
        o = nullptr;
    }
    json_tokener_free(tok);
    // The parser's single reference passes to the shared_ptr, which drops it with the last copy.
    s.doc.reset(o, json_object_put);
    return s;
}

inline std::string describe(const Status &s)
{
    return s.doc ? json_object_to_json_string_ext(s.doc.get(), JSON_C_TO_STRING_PLAIN) : "<no document>";
}

// A bus client that keeps every status document it is given. It follows a
// restart of the bus broker (libmosquitto reconnects, and the subscription
// is made again on every connect).
class StatusWatcher {
public:
    StatusWatcher(int port, const std::string &topic) : topic_(topic)
    {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, this);
        // The session is a clean one, so the broker forgets the subscription at each disconnect;
        // subscribing here restores it, and the retained document may then be delivered again.
        mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<StatusWatcher *>(self)->topic_.c_str(), 1);
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *msg) {
            auto *w = static_cast<StatusWatcher *>(self);
            std::lock_guard<std::mutex> lock(w->mu_);
            w->texts_.emplace_back(static_cast<const char *>(msg->payload), msg->payloadlen);
            // Unparsable text still gets an entry, which keeps texts_ and docs_ at the same index.
            w->docs_.push_back(parse_status(w->texts_.back(), msg->retain));
        });
        mosquitto_connect(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
    }
    ~StatusWatcher()
    {
        mosquitto_disconnect(mosq_);
        // The network thread has to end before the handle and the members its callbacks use are
        // destroyed.
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    StatusWatcher(const StatusWatcher &) = delete;
    StatusWatcher &operator=(const StatusWatcher &) = delete;

    std::vector<Status> docs()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return docs_;
    }
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return texts_;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return docs_.size();
    }
    // Waits for a document, among those from the `from`th on, that satisfies
    // pred; the last one seen otherwise.
    template <class Pred> bool wait_for(Pred pred, Status &out, int timeout_ms, size_t from = 0)
    {
        bool found = false;
        wait_until([&] {
            const std::vector<Status> all = docs();
            // `from` is an index: with a count() of 3 taken earlier, the search starts at the
            // fourth document. Entries that did not parse are passed over, so pred may use doc
            // freely.
            for (size_t i = from; i < all.size(); i++)
                if (all[i].doc && pred(all[i])) {
                    out = all[i];
                    found = true;
                    return true;
                }
            return false;
        }, timeout_ms);
        // On a timeout `out` may hold a document from before `from`, or one with a null doc; it
        // stays untouched if nothing arrived.
        if (!found && !docs().empty())
            out = docs().back();
        return found;
    }
    // Waits for a document, from the `from`th on, whose "state" is `state`.
    bool wait_for_state(const std::string &state, int timeout_ms, size_t from = 0)
    {
        Status ignored;
        return wait_for([&](const Status &d) { return d.str("state") == state; }, ignored, timeout_ms, from);
    }

private:
    std::string topic_;
    mosquitto *mosq_ = nullptr;
    std::mutex mu_;
    std::vector<std::string> texts_;
    std::vector<Status> docs_;
};
