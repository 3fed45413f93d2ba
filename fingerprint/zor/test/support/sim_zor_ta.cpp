#include "sim_zor_ta.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace zor_test {

void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

namespace {

void set32(std::uint8_t* p, std::uint32_t v) { memcpy(p, &v, 4); }

constexpr std::uint32_t kKeyTag = 0x21040105;
constexpr std::uint32_t kIdentityTag = 0x40040105;

// Walks a TLV list without event word: count, bytes, entries.
std::map<std::uint32_t, Bytes> parse_list(const Bytes& payload) {
    std::map<std::uint32_t, Bytes> out;
    if (payload.size() < 8) return out;
    std::uint32_t count = get32(payload.data());
    size_t pos = 8;
    for (std::uint32_t i = 0; i < count && pos + 8 <= payload.size(); ++i) {
        std::uint32_t tag = get32(&payload[pos]), size = get32(&payload[pos + 4]);
        if (pos + 8 + size > payload.size()) break;
        out[tag] = Bytes(payload.begin() + pos + 8, payload.begin() + pos + 8 + size);
        pos += 8 + size;
    }
    return out;
}

}  // namespace

Bytes callback_message(std::uint32_t seq, const CallbackRequest& r) {
    Bytes m;
    const std::uint32_t value = 16 + static_cast<std::uint32_t>(r.input.size());
    put32(m, 0);
    put32(m, 1);
    put32(m, value);  // value bytes: 16 + 8 * count + this is the whole message
    put32(m, 0);
    put32(m, 1);
    put32(m, value);
    put32(m, seq);
    put32(m, r.id);
    put32(m, static_cast<std::uint32_t>(r.input.size()));
    put32(m, r.out_cap);
    m.insert(m.end(), r.input.begin(), r.input.end());
    return m;
}

SimZorTa::SimZorTa() {
    // Properties the agent reads, with plausible values; tests change them.
    Bytes version(128, 0);
    memcpy(version.data(), "ZOR 3.1.1", 9);
    m_props[0x00010000] = version;                                      // manager version
    m_props[0x01032104] = Bytes{0x21, 0x43, 0x65, 0x87, 0, 0, 0, 0x10};  // authenticator id
    m_props[0x011A6204] = Bytes{0x30};                                  // sensor vbt
    m_props[0x01276204] = Bytes{0x11, 0x06};                            // device id 0x0611
    m_props[0x01022006] = Bytes{1, 0, 0, 0};                            // enrolment finger id
}

// Registration record (312 bytes): ten u32 finger ids, ten sub-type bytes,
// u32 name length, the identity name from byte 54.
Bytes SimZorTa::registration() const {
    Bytes r(312, 0);
    std::string name;
    for (const auto& [slot, who] : m_store) {
        if (slot >= 10) continue;
        set32(&r[4 * slot], 1000u + slot);
        r[40 + slot] = slot;
        name = who;
    }
    name = name.substr(0, 312 - 55);
    set32(&r[50], static_cast<std::uint32_t>(name.size() + (name.empty() ? 0 : 1)));
    memcpy(&r[54], name.data(), name.size());
    return r;
}

SimZorTa::~SimZorTa() = default;

void SimZorTa::script_reply(std::uint32_t cid, std::uint32_t status, const Bytes& reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts[cid] = {status, reply};
}

void SimZorTa::queue_callback(const CallbackRequest& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callbacks.push_back(callback_message(m_callback_seq++, request));
}

void SimZorTa::queue_raw_callback(const Bytes& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callbacks.push_back(message);
}

std::vector<Received> SimZorTa::received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

std::vector<CallbackReply> SimZorTa::callback_replies() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_callback_replies;
}

Bytes SimZorTa::auth_key() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_key;
}

void SimZorTa::set_property(std::uint32_t key, const Bytes& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_props[key] = value;
}

Bytes SimZorTa::property(std::uint32_t key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_props.find(key);
    return it == m_props.end() ? Bytes{} : it->second;
}

void SimZorTa::set_store_path(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store_path = path;
    load_store();
}

void SimZorTa::add_template(std::uint8_t slot, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store[slot] = name;
    save_store();
}

std::map<std::uint8_t, std::string> SimZorTa::templates() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_store;
}

void SimZorTa::load_store() {
    m_store.clear();
    std::ifstream in(m_store_path);
    int slot;
    std::string name;
    while (in >> slot >> name) m_store[static_cast<std::uint8_t>(slot)] = name;
}

// Written to a temporary file beside the store, synced, then renamed over it:
// a client killed at any point leaves the old or the new store.
void SimZorTa::save_store() {
    if (m_store_path.empty()) return;
    std::string text;
    for (const auto& [slot, name] : m_store) text += std::to_string(slot) + " " + name + "\n";
    std::string tmp = m_store_path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("sim store: cannot write " + tmp);
    ssize_t w = write(fd, text.data(), text.size());
    fsync(fd);
    close(fd);
    if (w != static_cast<ssize_t>(text.size()) || rename(tmp.c_str(), m_store_path.c_str()) != 0) {
        throw std::runtime_error("sim store: cannot replace " + m_store_path);
    }
}

void SimZorTa::queue_log_block(std::uint32_t status, const Bytes& block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log_blocks.emplace_back(status, block);
}

std::vector<std::uint32_t> SimZorTa::log_request_sizes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log_sizes;
}

void SimZorTa::set_keymaster(std::uint32_t status, const Bytes& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_km_status = status;
    m_km_key = key;
}

int SimZorTa::keymaster_calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_km_calls;
}

ovs_sim_app_t SimZorTa::fp_app() { return ovs_sim_app_t{this, on_command, nullptr}; }
ovs_sim_app_t SimZorTa::keymaster_app() { return ovs_sim_app_t{this, nullptr, on_keymaster}; }

int SimZorTa::on_command(void* user, std::uint8_t* msg, std::uint32_t msg_len, std::uint8_t* reply,
                         std::uint32_t reply_len) {
    return static_cast<SimZorTa*>(user)->command(msg, msg_len, reply, reply_len);
}

int SimZorTa::on_keymaster(void* user, const std::uint8_t* req, std::uint32_t req_len, std::uint8_t* resp,
                           std::uint32_t* resp_len) {
    auto* self = static_cast<SimZorTa*>(user);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    ++self->m_km_calls;
    if (req_len != 8 || get32(req) != 0x205 || get32(req + 4) != 2) return -5;
    if (*resp_len < 12) return -6;
    set32(resp, self->m_km_status);
    set32(resp + 4, 0);
    set32(resp + 8, static_cast<std::uint32_t>(self->m_km_key.size()));
    size_t n = std::min<size_t>(self->m_km_key.size(), *resp_len - 12);
    memcpy(resp + 12, self->m_km_key.data(), n);
    *resp_len = static_cast<std::uint32_t>(12 + n);
    return 0;
}

// Writes bytes as the reply: all of them when they fit, else the part that
// fits with status 14 and the whole kept for 0x5001.
int SimZorTa::answer(std::uint32_t status, const Bytes& bytes, std::uint8_t* msg, std::uint8_t* reply,
                     std::uint32_t cap) {
    std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
    if (n > cap) {
        m_pending = bytes;
        m_pending_status = status;
        n = cap;
        status = status == 10 ? 10 : 14;
    }
    if (reply && n) memcpy(reply, bytes.data(), n);
    set32(msg + 16, n);
    return static_cast<int>(status);
}

int SimZorTa::command(std::uint8_t* msg, std::uint32_t msg_len, std::uint8_t* reply, std::uint32_t cap) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Received in{get32(msg), get32(msg + 4), get32(msg + 8), get32(msg + 12), get32(msg + 16), msg_len, {}, {}};
    if (in.data_len > msg_len - 20) return -7;  // a message that lies about its payload
    in.payload.assign(msg + 20, msg + 20 + in.data_len);
    in.raw.assign(msg, msg + msg_len);
    // Kept, not copied: no stray copy of a payload is left behind.
    m_received.push_back(std::move(in));
    const Received& r = m_received.back();
    if (r.process_id != 224) return -8;
    const Bytes& p = r.payload;

    if (r.cid == 0x5001) {
        if (m_pending.empty()) return answer(0, {}, msg, reply, cap);
        if (m_pending.size() <= cap) {
            Bytes whole;
            whole.swap(m_pending);
            return answer(0, whole, msg, reply, cap);
        }
        // Only the header: the caller learns the size it needs.
        Bytes head(m_pending.begin(), m_pending.begin() + std::min<size_t>(16, m_pending.size()));
        std::uint32_t n = std::min<std::uint32_t>(cap, static_cast<std::uint32_t>(head.size()));
        if (reply) memcpy(reply, head.data(), n);
        set32(msg + 16, n);
        return 14;
    }
    m_pending.clear();
    if (r.cid == 0x5000) {
        if (p.size() >= 16) {
            CallbackReply c{get32(&p[0]), get32(&p[4]), get32(&p[8]), get32(&p[12]), Bytes(p.begin() + 16, p.end())};
            m_callback_replies.push_back(c);
        }
        if (!m_callbacks.empty()) {
            Bytes next = m_callbacks.front();
            m_callbacks.pop_front();
            return answer(10, next, msg, reply, cap);
        }
        if (!m_have_deferred) return answer(0, {}, msg, reply, cap);
        m_have_deferred = false;
        return answer(m_deferred.first, m_deferred.second, msg, reply, cap);
    }

    // The command's own answer.
    std::uint32_t status = 0;
    Bytes out;
    auto script = m_scripts.find(r.cid);
    if (script != m_scripts.end()) {
        status = script->second.first;
        out = script->second.second;
    } else {
        switch (r.cid) {
            case 0:
                out.assign(128, 0);
                break;
            case 0xFFF:
                break;
            case 0x6000: {
                auto list = parse_list(p);
                auto key = list.find(kKeyTag);
                if (key == list.end()) {
                    status = 1;
                } else {
                    m_key = key->second;
                }
                break;
            }
            case 0x6001:
                for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(m_challenge >> (8 * i)));
                break;
            case 0xFFFFFFFF: {  // property read: 4-byte key
                if (p.size() < 4) {
                    status = 3;
                    break;
                }
                if (get32(p.data()) == 0x01022005) {
                    out = registration();
                    break;
                }
                auto it = m_props.find(get32(p.data()));
                if (it == m_props.end()) {
                    status = 1;
                } else {
                    out = it->second;
                }
                break;
            }
            case 0xFFFFFFFE: {  // property write: u16 propset, u16 propid, value
                if (p.size() < 4) {
                    status = 3;
                    break;
                }
                std::uint32_t key = (static_cast<std::uint32_t>(p[0] | p[1] << 8) << 16) | (p[2] | p[3] << 8);
                m_props[key] = Bytes(p.begin() + 4, p.end());
                break;
            }
            case 0x3003: {
                auto list = parse_list(p);
                auto id = list.find(kIdentityTag);
                if (id == list.end() || id->second.size() < 13) {
                    status = 1;
                    break;
                }
                std::uint8_t slot = id->second[8];
                if (!m_store.erase(slot)) status = 1;
                save_store();
                break;
            }
            case 0x7001:
                break;
            case 0x7002: {
                m_log_sizes.push_back(r.data_len);
                if (m_log_blocks.empty()) break;
                status = m_log_blocks.front().first;
                out = m_log_blocks.front().second;
                m_log_blocks.pop_front();
                break;
            }
            default:
                status = 2;
                break;
        }
    }
    if (!m_callbacks.empty()) {
        m_deferred = {status, out};
        m_have_deferred = true;
        Bytes first = m_callbacks.front();
        m_callbacks.pop_front();
        return answer(10, first, msg, reply, cap);
    }
    return answer(status, out, msg, reply, cap);
}

void remove_tree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string child = path + "/" + name;
            struct stat st;
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                remove_tree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

namespace {

void copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    if (!in || !out) throw std::runtime_error("cannot copy " + from + " to " + to);
}

void make_dirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
    }
}

}  // namespace

TeeClientEnv::TeeClientEnv(Place place, Variant variant) {
    char tmpl[] = "/tmp/zor_tee_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    m_root = tmpl;
    const char* old = getenv("VYN_PATH_ROOT");
    m_had_root = old != nullptr;
    if (old) m_old_root = old;
    setenv("VYN_PATH_ROOT", m_root.c_str(), 1);
    m_ta.set_store_path(m_root + "/ta_store");
    if (place == Place::Nowhere) return;
    const std::string dir = m_root + (place == Place::Lib64 ? "/vendor/lib64" : "/vendor/lib/hw");
    make_dirs(dir);
    const std::string lib = dir + "/libovs_teeclient_v2.so";
    copy_file(variant == Variant::WithoutSend        ? OVS_LIB_NOSEND
              : variant == Variant::WithoutKeymaster ? OVS_LIB_NOKEYMASTER
                                                     : OVS_LIB_FULL,
              lib);
    m_library = dlopen(lib.c_str(), RTLD_NOW);
    if (!m_library) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    // The control entry of the copy just loaded.
    void* again = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto entry = reinterpret_cast<ovs_teeclient_control_fn>(dlsym(again, "ovs_teeclient_control"));
    if (again) dlclose(again);
    if (!entry) throw std::runtime_error("no control entry");
    m_control = entry();
    m_control->clear_apps();
    m_control->clear_calls();
    m_control->set_raw_source(nullptr, nullptr);
    m_control->set_start_result(0);
    ovs_sim_app_t fp = m_ta.fp_app();
    ovs_sim_app_t km = m_ta.keymaster_app();
    m_control->register_app("ortzappf", &fp);
    m_control->register_app("keymaster64", &km);
}

TeeClientEnv::~TeeClientEnv() {
    if (m_control) {
        m_control->clear_apps();
        m_control->set_raw_source(nullptr, nullptr);
    }
    if (m_library) dlclose(m_library);
    if (m_had_root) {
        setenv("VYN_PATH_ROOT", m_old_root.c_str(), 1);
    } else {
        unsetenv("VYN_PATH_ROOT");
    }
    remove_tree(m_root);
}

std::uint32_t TeeClientEnv::calls(const char* function) const {
    return m_control ? m_control->call_count(function) : 0;
}

}  // namespace zor_test
