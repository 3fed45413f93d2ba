// The fourteen exported entry points, start-up and tear-down of the agent.
// Every entry catches everything and returns its status.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "fps_checkin_zor.h"
#include "ree_flow_common.h"
#include "ree_keymaster_qsee_impl.h"
#include "ree_platform_android.h"
#include "ree_transporter_qsee.h"
#include "ree_zor_agent_impl.h"

using zor_flow::rd32;
using zor_flow::wipe;

namespace {

constexpr char kTag[] = "REE_CA";
constexpr char kBusy[] = "another operation is doing, return not idle";
constexpr uint32_t kKeyTag = 0x21040105;

// Synchronous entries run under the operation lock; it first cancels a
// running task.
struct OperationLock {
    // False after a failed attempt: the entry points test it and return early, and the destructor
    // then has nothing to unlock.
    bool held = thread_try_lock_operation() == ZOR_OK;
    ~OperationLock() {
        if (held) thread_unlock_operation();
    }
};

// The thread manager works with void* arguments, so this monitor body and the five functions below
// turn the agent pointer back into its type before the real call.
void* task_thread_entry(void* agent) {
    ree_check_screen_status(static_cast<ree_zor_agent_t*>(agent));
    return nullptr;
}
zor_ec cancel_entry(void* agent, uint32_t flag) { return ree_cancel_execute(static_cast<ree_zor_agent_t*>(agent), flag); }
zor_ec idle_entry(void* agent) { return ree_idle_task_execute(static_cast<ree_zor_agent_t*>(agent)); }
zor_ec enroll_entry(void* agent) { return ree_enrollment_proc_execute(static_cast<ree_zor_agent_t*>(agent)); }
zor_ec verify_entry(void* agent) { return ree_verification_proc_execute(static_cast<ree_zor_agent_t*>(agent)); }
zor_ec acquisition_entry(void* agent) { return ree_acquisition_proc_execute(static_cast<ree_zor_agent_t*>(agent)); }

// The thread manager, transport and panel monitor are process-wide, so one
// agent at a time: a second init shares the running one by count (a second
// agent would take over the first one's threads) and the last uninit stops
// it. Both, and the agent's start and tear-down, under g_agent_mutex.
std::mutex g_agent_mutex;
ree_zor_agent_t* g_agent = nullptr;
uint32_t g_agent_users = 0;

// Takes the agent apart: the workflow ends first, while commands can still be sent, then the
// threads stop, then the objects they use go, and the transport closes last. The members are
// tested for null because fail also comes here from a start that got only part of the way. The
// agent is deleted, so the pointer is dead for the caller.
void teardown(ree_zor_agent_t* a) {
    if (!a) return;
    {
        // Under the lock: the task thread may be running a workflow.
        OperationLock lock;
        if (a->current_workflow != ZOR_WORKFLOW_NONE && a->helper) ree_workflow_end(a, a->current_workflow);
    }
    // The threads have to be gone before the semaphore, helper and io that they may use are
    // released.
    if (a->thread_manager) {
        thread_manager_uninitialize(a->thread_manager);
        a->thread_manager = nullptr;
    }
    if (a->screen_semaphore) ree_semaphore_release(&a->screen_semaphore);
    if (a->common_info.p_cb_datastore) {
        ree_callback_datastore_destory(a->common_info.p_cb_datastore);
        a->common_info.p_cb_datastore = nullptr;
    }
    if (a->helper) {
        // init_steps gave the helper this agent as user data; the empty execution cuts that link
        // before the release.
        zor_execution_t none{};
        a->helper->fntbl->set_execution(a->helper, &none);
        a->helper->fntbl->fntbl__release(a->helper);
        a->helper = nullptr;
    }
    if (a->factory) {
        a->factory->fntbl->fntbl__release(a->factory);
        a->factory = nullptr;
    }
    if (a->io) ree_uninit_hw(a);
    // Comes after the last command, since transfer_to_core would open the connection again for a
    // later one.
    ree_opm_shut_down_core();
    wipe(a->token, sizeof a->token);
    delete a;
}

zor_ec fail(ree_zor_agent_t* a, zor_ec code) {
    teardown(a);
    return code;
}

// Passes the key from get_secure_key to the application with command 0x6000. The three branches
// meet at a single exit, where the whole 256-byte buffer is wiped and not just the bytes in use. A
// refused command is reported as ZOR_FAILED, with its own code only in the log, and init_steps
// stops on a failure here.
zor_ec hand_over_key(ree_zor_agent_t* a) {
    uint8_t key[256];
    uint32_t length = sizeof key;
    zor_ec ec = ZOR_OK;
    if (get_secure_key(key, &length) != 0) {
        REE_LOG(6, kTag, "Get AuthToken key failed");
        ec = ZOR_FAILED;
    } else if (length == 0) {
        REE_LOG(6, kTag, "auth_token_key_len is invalid");
        ec = ZOR_INVALID_ARG;
    } else {
        zor_param_t p = zor_flow::param_ptr(kKeyTag, length, key);
        zor_command_t c{0x6000, 0, &p, sizeof p, nullptr, 0};
        zor_ec sent = ree_cmd_handler(a, &c, nullptr);
        if (sent != ZOR_OK) {
            REE_LOG(6, kTag, "Failed to generate AuthToken HMAC [0x%02X]", sent);
            ec = ZOR_FAILED;
        }
    }
    wipe(key, sizeof key);
    return ec;
}

// Starting values, in force until sync_ini_config or zor_set_active_group replaces them. Those
// down to subtype are written under settings_mutex, the lock that sync_ini_config takes as well.
void set_defaults(ree_zor_agent_t* a) {
    std::unique_lock<std::mutex> settings(a->settings_mutex);
    snprintf(a->account, sizeof a->account, "%s", "TestAccount");
    snprintf(a->path, sizeof a->path, "%s", "PATH:/sdcard");
    memset(a->gains, 0, sizeof a->gains);
    a->gains[0] = 48;
    a->gain_count = 1;
    a->acq_count = 1;
    a->acq_times_per_trigger = 10;
    a->subtype = 5;
    settings.unlock();
    // The first zor_enumerate that finds a registration then has the application check it.
    a->revalidate = 1;
    a->current_workflow = ZOR_WORKFLOW_NONE;
}

// The order matters: the factory makes the helper, the helper needs its execute function before
// the first command, and hardware and defaults are in place before the sensor is started. The
// threads come last, so no task runs on an agent that is half set up. A failure returns at once
// without cleaning up; zor_init_sdk then passes the agent to fail, which releases what exists.
zor_ec init_steps(ree_zor_agent_t* a) {
    zor_ec ec = zor_ext_makefactory(&a->factory);
    if (ec != ZOR_OK) {
        REE_LOG(6, kTag, "Failed to make zor helper facotry instance [0x%02X]", ec);
        return ZOR_FAILED;
    }
    ec = a->factory->fntbl->makeinstance(a->factory, ZOR_HELPER_INTERFACE_ID, &a->helper);
    if (ec != ZOR_OK || !a->helper) {
        // teardown goes by this pointer, so a value left by a failed makeinstance must not be
        // taken for a helper.
        a->helper = nullptr;
        REE_LOG(6, kTag, "Failed to make zor agent helper instance [0x%02X]", ec);
        return ZOR_FAILED;
    }
    // The agent as user data: the execute function reads its cancel flag.
    const zor_execution_t execution{ree_execute_cmd, a, 0, 0, 0, 0};
    a->helper->fntbl->set_execution(a->helper, &execution);
    a->helper->fntbl->set_callback_handlers(a->helper, g_callback_handler_table);

    uint8_t first[128] = {};
    uint32_t first_length = 0;
    ec = a->helper->fntbl->dispatcher(a->helper, 0, nullptr, 0, first, sizeof first, &first_length, 0);
    REE_LOG(3, kTag, "dispatcher, zor_ec = 0x%02X, response_size = %u", ec, first_length);
    uint32_t size = 0;
    if (ree_get_zor_prop(a, ZOR_PROP_MANAGER_VERSION, a->manager_version, sizeof a->manager_version, &size) ==
        ZOR_OK) {
        a->manager_version[sizeof a->manager_version - 1] = 0;
        REE_LOG(3, kTag, "ZOR manager version is %s", a->manager_version);
    }

    ree_set_ta_log_level(a);
    {
        // The block releases the lock before the key is handed over. A busy lock only skips
        // command 0xFFF; the start goes on.
        OperationLock lock;
        if (!lock.held) {
            REE_LOG(6, kTag, "%s", kBusy);
        } else {
            zor_command_t c{0xFFF, 0, nullptr, 0, nullptr, 0};
            ree_cmd_handler(a, &c, nullptr);
        }
    }
    if ((ec = hand_over_key(a)) != ZOR_OK) return ec;

    ec = ree_init_hw(a);
    // A good status without an io object is a failure too, and returning ec alone would then
    // report success.
    if (ec != ZOR_OK || !a->io) {
        REE_LOG(6, kTag, "Failed to initialize hardware");
        return ec != ZOR_OK ? ec : static_cast<zor_ec>(ZOR_FAILED);
    }
    if (ree_callback_set_prop(0, &a->io, sizeof a->io) != ZOR_OK) REE_LOG(6, kTag, "Failed to set GPIO instance");

    zor_common_info_t& ci = a->common_info;
    ci.capture_type[0] = 2;
    ci.capture_type[1] = 7;
    ci.datastore_type[0] = 3;
    ci.datastore_type[1] = 1;
    ci.identity_type = 1;
    ci.start_value = 1;
    REE_LOG(3, kTag, "common_info.capture_type = [%d][%d]", ci.capture_type[0], ci.capture_type[1]);
    REE_LOG(3, kTag, "common_info.datastore_type = [%d][%d]", ci.datastore_type[0], ci.datastore_type[1]);
    REE_LOG(3, kTag, "common_info.identity_type = [%d]", ci.identity_type);
    if (ci.datastore_type[0] == 5) {
        ci.p_cb_datastore = ree_callback_datastore_create();
        if (!ci.p_cb_datastore) {
            REE_LOG(6, kTag, "Failed to create datastore callback instance");
            return ZOR_FAILED;
        }
        ci.datastore_handle_id = a->helper->fntbl->register_handle(a->helper, ci.p_cb_datastore, 0);
    }
    set_defaults(a);

    if ((ec = ree_init_sensor(a)) != ZOR_OK) {
        REE_LOG(6, kTag, "Failed to initialize sensor");
        return ec;
    }
    uint8_t vbt = 0;
    size = 0;
    ec = ree_get_zor_prop(a, ZOR_PROP_SENSOR_VBT, &vbt, 1, &size);
    // With size 0 nothing was written to vbt, and its initial 0 would pass the range test below.
    if (ec != ZOR_OK || size == 0) {
        REE_LOG(6, kTag, "Failed to get sensor vbt [0x%02X][%u]", ec, size);
        return ZOR_FAILED;
    }
    REE_LOG(3, kTag, "Sensor vbt = 0x%X", vbt);
    // 0xFE and 0xFF are refused, 0xFD is still accepted. The failure makes zor_init_sdk tear the
    // agent down.
    if (vbt >= 0xFE) {
        REE_LOG(6, kTag, "Sensor vbt = 0x%X, error detect, power down", vbt);
        return ZOR_FAILED;
    }

    a->screen_monitor = 1;
    zor_ec hw = ree_io_get_hwinfo(a->io);
    if (hw != ZOR_OK) REE_LOG(6, kTag, "Failed to get hwinfo [%d]", static_cast<int>(hw));
    checkin_lib_version();

    ec = thread_manager_init(&a->thread_manager);
    // This failure does not end the start: the synchronous entries work without a thread manager,
    // while queue_task refuses enrolment, verification and acquisition.
    if (ec != ZOR_OK) {
        // Without a task thread there is nothing to run the monitor for.
        REE_LOG(6, kTag, "Failed to init thread manager [0x%02X]", ec);
        a->thread_manager = nullptr;
    } else {
        thread_manager_set_cancel_func(cancel_entry);
        thread_manager_set_idle_task(idle_entry, a);
        if (a->screen_monitor && ree_semaphore_create(&a->screen_semaphore, 0, 1) == ZOR_OK) {
            thread_manager_run_monitor_task(task_thread_entry, a);
        }
    }
    a->last_die_check = REE_GET_TIME();
    a->hw_unavailable = 0;
    a->is_execution_canceled.store(0);
    return ZOR_OK;
}

// Registration record: ten u32 finger ids, ten sub-type bytes, u32 name
// length at 50, the name from 54. A name longer than 255 bytes or beyond
// the reply counts as no registration.
struct Registration {
    uint8_t bytes[ZOR_REGISTRATION_SIZE] = {};
    uint32_t size = 0;
    zor_ec status = ZOR_FAILED;
    // Slots run from 0 to 9, so the ids lie at 0, 4 and on to 36, and the sub-types at 40 to 49.
    // An id of 0 marks an empty slot.
    uint32_t fid(uint32_t slot) const { return rd32(bytes + 4 * slot); }
    uint8_t sub_type(uint32_t slot) const { return bytes[40 + slot]; }
    uint32_t name_length() const { return rd32(bytes + 50); }
    // A name of 20 bytes needs a reply of at least 54 + 20 = 74 bytes. The code that copies the
    // name does not check its length again and relies on this test for its buffers.
    bool valid() const {
        if (status != ZOR_OK || size < 56) return false;
        const uint32_t n = name_length();
        return n != 0 && n <= ZOR_IDENTITY_NAME_MAX && 54ull + n <= size;
    }
};

void read_registration(ree_zor_agent_t* a, Registration& r) {
    r.status = ree_get_zor_prop(a, ZOR_PROP_REGISTRATION, r.bytes, sizeof r.bytes, &r.size);
    // valid bounds the name by size, so size must not exceed what the buffer holds.
    if (r.size > sizeof r.bytes) r.size = sizeof r.bytes;
}

// {u32 length + 14, u32 identity type, u8 sub type, u32 length + 1, name, 0},
// always 269 bytes.
void identity_record(const ree_zor_agent_t* a, const Registration& r, uint8_t sub_type,
                     uint8_t out[ZOR_IDENTITY_RECORD_SIZE]) {
    // The zero fill supplies the 0 after the name and the padding up to the fixed size. Callers
    // have to check valid first, since the name length is used here as it is.
    memset(out, 0, ZOR_IDENTITY_RECORD_SIZE);
    const uint32_t n = r.name_length();
    // A name of 20 bytes gives total 34 and name_size 21: 13 bytes of fields, the name and its 0.
    // The longest name, 255 bytes, gives 269 and fills the record exactly.
    const uint32_t total = n + 14, name_size = n + 1;
    memcpy(out, &total, 4);
    memcpy(out + 4, &a->common_info.identity_type, 4);
    out[8] = sub_type;
    memcpy(out + 9, &name_size, 4);
    memcpy(out + 13, r.bytes + 54, n);
    REE_LOG(4, kTag, "test user.tag.sub_type = %d", sub_type);
    REE_LOG(4, kTag, "test user.tag.identity = %d", static_cast<int>(a->common_info.identity_type));
    REE_LOG(4, kTag, "test user.tag.identity = %s", reinterpret_cast<const char*>(out + 13));
}

zor_ec send_identity(ree_zor_agent_t* a, const uint8_t record[ZOR_IDENTITY_RECORD_SIZE]) {
    zor_param_t p = zor_flow::param_ptr(0x40040105, ZOR_IDENTITY_RECORD_SIZE, record);
    zor_command_t c{0x3003, 0, &p, sizeof p, nullptr, 0};
    return ree_cmd_handler(a, &c, nullptr);
}

// remove_locked sends 1201 and enumerate_locked sends 1200. The record is on the stack, so a
// receiver has to read it before notify returns.
void send_record_event(ree_zor_agent_t* a, uint32_t id, uint32_t gid, uint32_t fid, uint32_t remaining) {
    const zor_event_record_t record{gid, fid, remaining, 0, nullptr};
    notify(a, id, &record, sizeof record);
}

// Opens the workflow for a removal when none is running. current_workflow changes only after the
// step was accepted, so a failed start leaves it alone and a later removal tries again.
zor_ec start_template_workflow(ree_zor_agent_t* a) {
    const zor_common_info_t& ci = a->common_info;
    REE_LOG(3, kTag, "common_info.capture_type = [%d][%d]", ci.capture_type[0], ci.capture_type[1]);
    REE_LOG(3, kTag, "common_info.datastore_type = [%d][%d]", ci.datastore_type[0], ci.datastore_type[1]);
    REE_LOG(3, kTag, "common_info.identity_type = [%d]", ci.identity_type);
    static const uint64_t zero = 0, one = 1;
    // The path is sent with its final 0: the default PATH:/sdcard has 12 characters and goes out
    // as 13 bytes. The strnlen limit keeps the length inside the field.
    const zor_param_t params[7] = {
        zor_flow::param_ptr(0x21040104, 8, &zero),
        zor_flow::param_ptr(0x42040101, 8, &one),
        zor_flow::param_ptr(0x42048102, 8, ci.datastore_type),
        zor_flow::param_ptr(0xA0040101, static_cast<uint32_t>(strnlen(a->path, sizeof a->path - 1) + 1), a->path),
        zor_flow::param_inline(0xA1040102, 4, ci.identity_type),
        zor_flow::param_inline(0x20040102, 4, 1),
        zor_flow::param_datastore(a),
    };
    zor_ec ec = zor_flow::send_step(a, 0x20, 0, params, 7, nullptr);
    if (ec != ZOR_OK) {
        REE_LOG(6, kTag, "Failed to start workflow [0x%02X]", ec);
        return ec;
    }
    a->current_workflow = ZOR_WORKFLOW_TEMPLATE;
    return ZOR_OK;
}

// Removes one finger, or each registered one when fid is 0, and reports each success with event
// 1201. zor_remove has taken the lock and checked the group. When there is nothing to remove, one
// event with 0 remaining is sent.
zor_ec remove_locked(ree_zor_agent_t* a, uint32_t gid, uint32_t fid) {
    Registration r;
    read_registration(a, r);
    if (!r.valid()) {
        REE_LOG(6, kTag, "No registered identity [0x%02X][%d]", r.status, static_cast<int>(r.size));
        send_record_event(a, 1201, gid, fid, 0);
        // An empty reply with a good status gives ZOR_OK here: having nothing registered is not an
        // error.
        return r.status;
    }
    bool remove[10] = {};
    uint32_t to_remove = 0;
    if (fid != 0) {
        for (uint32_t i = 0; i < 10 && !to_remove; ++i) {
            if (r.fid(i) == fid) {
                remove[i] = true;
                to_remove = 1;
            }
        }
        if (!to_remove) {
            REE_LOG(6, kTag, "Failed to find fid %d", static_cast<int>(fid));
            send_record_event(a, 1201, gid, fid, 0);
            return ZOR_OK;
        }
    } else {
        for (uint32_t i = 0; i < 10; ++i) {
            if (r.fid(i) != 0) {
                remove[i] = true;
                ++to_remove;
            }
        }
        if (!to_remove) {
            REE_LOG(3, kTag, "remaining_templates %d ,first fid %d ", 0, static_cast<int>(r.fid(0)));
            send_record_event(a, 1201, gid, 0, 0);
            return ZOR_OK;
        }
    }
    if (a->current_workflow == ZOR_WORKFLOW_NONE) {
        zor_ec ec = start_template_workflow(a);
        if (ec != ZOR_OK) return ec;
    }
    // A finger the application refused to remove is not reported as removed,
    // and the first refusal is the result.
    zor_ec result = ZOR_OK;
    for (uint32_t i = 0; i < 10; ++i) {
        if (!remove[i]) continue;
        uint8_t record[ZOR_IDENTITY_RECORD_SIZE];
        identity_record(a, r, static_cast<uint8_t>(i), record);
        const zor_ec ec = send_identity(a, record);
        // Counted down before the result is looked at, so a refusal uses up its place: of three
        // fingers with the second refused, the events carry 2 and 0. The number is what is left of
        // this call, not of the registration; removing one finger of five reports 0.
        --to_remove;
        if (ec != ZOR_OK) {
            REE_LOG(6, kTag, "Failed to remove fid %u [0x%02X]", r.fid(i), ec);
            if (result == ZOR_OK) result = ec;
            continue;
        }
        send_record_event(a, 1201, gid, r.fid(i), to_remove);
        memset(r.bytes + 4 * i, 0, 4);
    }
    return result;
}

// Reports the registered fingers with event 1200, one event for each. A registration that cannot
// be read, or that the application calls invalid, is listed as empty: a single event with fid 0,
// and ZOR_OK as the result.
zor_ec enumerate_locked(ree_zor_agent_t* a) {
    Registration r;
    read_registration(a, r);
    uint32_t count = 0;
    if (!r.valid()) {
        REE_LOG(6, kTag, "No registered identity [0x%02X][%d]", r.status, static_cast<int>(r.size));
    } else {
        bool invalid = false;
        if (a->revalidate) {
            uint32_t validity = 0;
            zor_param_t p = zor_flow::param_ptr(0x20050101, 4, &validity);
            zor_command_t c{0x8002, 0, &p, sizeof p, &validity, 4};
            zor_exec_result_t res{};
            res.reply = reinterpret_cast<uint8_t*>(&validity);
            res.response_size = 4;
            if (ree_cmd_handler(a, &c, &res) == ZOR_OK) REE_LOG(3, kTag, "validity = %d", static_cast<int>(validity));
            // Cleared whatever the command returned, so the question is put once, and again only
            // after set_active_group_locked has set the flag.
            a->revalidate = 0;
            if (validity != 0) {
                invalid = true;
                char name[ZOR_IDENTITY_NAME_MAX + 1] = {};
                memcpy(name, r.bytes + 54, r.name_length());
                REE_LOG(6, kTag, "Invalid registration: identity=%s", name);
                for (uint32_t i = 0; i < 10; ++i) {
                    uint8_t record[ZOR_IDENTITY_RECORD_SIZE];
                    identity_record(a, r, r.sub_type(i), record);
                    send_identity(a, record);
                }
            }
        }
        if (!invalid) {
            for (uint32_t i = 0; i < 10; ++i) count += r.fid(i) != 0;
            char name[ZOR_IDENTITY_NAME_MAX + 1] = {};
            memcpy(name, r.bytes + 54, r.name_length());
            REE_LOG(3, kTag, "Registered identity: %s", name);
            REE_LOG(3, kTag, "Fingerprint count: %d", static_cast<int>(count));
        }
    }
    if (count == 0) {
        send_record_event(a, 1200, a->gid, 0, 0);
        return ZOR_OK;
    }
    uint32_t left = count;
    for (uint32_t i = 0; i < 10; ++i) {
        if (r.fid(i) == 0) continue;
        // Three fingers give 2, 1 and 0, so the last event is known by its 0.
        send_record_event(a, 1200, a->gid, r.fid(i), --left);
    }
    return ZOR_OK;
}

// Makes gid and path the active group, then sees to it that a workflow is open before the path
// goes to the application with 0x8003. The caller holds the operation lock.
zor_ec set_active_group_locked(ree_zor_agent_t* a, uint32_t gid, const char* path) {
    char text[256];
    // The prefix takes 5 characters and the end 1, which leaves 250 for the path; snprintf cuts a
    // longer one.
    snprintf(text, sizeof text, "PATH:%s", path);
    REE_LOG(3, kTag, "gid = %u, path = %s", gid, text);
    a->gid = gid;
    // A workflow opened under the old path is ended, and revalidate makes the next enumeration
    // have its registration checked.
    if (strcmp(text, a->path) != 0 && a->current_workflow != ZOR_WORKFLOW_NONE) {
        a->revalidate = 1;
        ree_workflow_end(a, a->current_workflow);
    }
    // Read again, because the end above may have changed it. Enrolment, verification and
    // navigation may stay open when the path is the same; another kind, such as the template
    // workflow of a removal, is closed.
    const uint32_t wf = a->current_workflow;
    if (wf != ZOR_WORKFLOW_NONE && wf != ZOR_WORKFLOW_ENROLL && wf != ZOR_WORKFLOW_VERIFY &&
        wf != ZOR_WORKFLOW_NAVIGATION) {
        ree_workflow_end(a, wf);
    }
    memcpy(a->path, text, sizeof text);
    if (a->current_workflow == ZOR_WORKFLOW_NONE) {
        zor_ec ec = ree_verification_start(a);
        if (ec == ZOR_OK) ec = zor_flow::flow_check_vbt(a, kTag);
        // gid and path are stored by now, so a workflow that does not start is logged and the call
        // still returns ZOR_OK, leaving out only 0x8003. Two of the codes also call
        // ree_sensor_error_shutdown.
        if (ec != ZOR_OK) {
            REE_LOG(6, kTag, "Failed to start worklfow [0x%04X]", ec);
            if (ec == ZOR_SENSOR_ERROR || ec == ZOR_DEVICE_OPEN_FAILED) ree_sensor_error_shutdown(a, 0, 0);
            return ZOR_OK;
        }
    }
    zor_param_t p = zor_flow::param_ptr(0x20040101, 256, a->path);
    zor_command_t c{0x8003, 0, &p, sizeof p, nullptr, 0};
    ree_cmd_handler(a, &c, nullptr);
    return ZOR_OK;
}

// sync_ini_config: u32 item, then the value.
zor_ec sync_ini_config(ree_zor_agent_t* a, const uint8_t* in, uint32_t in_length) {
    // Five bytes are the item and at least one byte of value, which is why the cases below read
    // v[0] without a check of their own.
    if (!in || in_length < 5) return ZOR_FAILED;
    const uint32_t item = rd32(in);
    const uint8_t* v = in + 4;
    const uint32_t n = in_length - 4;
    // A running acquisition copies the settings under the same lock.
    std::lock_guard<std::mutex> lock(a->settings_mutex);
    switch (item) {
        case 1: {
            memset(a->gains, 0, sizeof a->gains);
            a->gain_count = 0;
            if (n > sizeof a->gains) return ZOR_FAILED;
            memcpy(a->gains, v, n);
            // Counts the gains that are not 0 rather than the bytes sent: 48, 0, 20 gives 2. A
            // short list leaves the rest of the field at 0.
            for (uint32_t i = 0; i < sizeof a->gains; ++i) {
                if (a->gains[i]) ++a->gain_count;
                REE_LOG(3, kTag, "[ACQ] gains[%d] = %d", static_cast<int>(i), a->gains[i]);
            }
            REE_LOG(3, kTag, "[ACQ] gain count = %d", a->gain_count);
            return ZOR_OK;
        }
        case 2:
        case 3: {
            if (n < 4) return ZOR_FAILED;
            int32_t x;
            // Copied rather than cast, since v need not be aligned for an int32_t.
            memcpy(&x, v, 4);
            if (item == 2) {
                a->thh_offset = x;
                REE_LOG(3, kTag, "[ACQ] THH offset = %d", x);
            } else {
                a->thl_offset = x;
                REE_LOG(3, kTag, "[ACQ] THL offset = %d", x);
            }
            return ZOR_OK;
        }
        case 100:
            a->acq_count = v[0];
            REE_LOG(3, kTag, "[ACQ] count = %d", v[0]);
            return ZOR_OK;
        case 101:
            a->subtype = v[0];
            REE_LOG(3, kTag, "[ACQ] subtype = %d", v[0]);
            return ZOR_OK;
        case 102: {
            static const struct {
                const char* text;
                size_t length;
            } angles[] = {{"st", 2},   {"45d", 3},  {"90d", 3},  {"135d", 4}, {"180d", 4},
                          {"225d", 4}, {"270d", 4}, {"315d", 4}, {"360d", 4}};
            // The position in the table is what is stored, so its order must stay: 90d gives
            // angle_index 2. Only as many bytes as the table text has are compared, so input with
            // more after it, such as a final 0, matches too.
            for (uint32_t i = 0; i < 9; ++i) {
                if (n >= angles[i].length && memcmp(v, angles[i].text, angles[i].length) == 0) {
                    a->angle_index = i;
                    REE_LOG(3, kTag, "[ACQ] angle = %s", angles[i].text);
                    return ZOR_OK;
                }
            }
            return ZOR_FAILED;
        }
        case 103:
            a->acq_times_per_trigger = v[0];
            REE_LOG(3, kTag, "[ACQ] times_per_trigger = %d", v[0]);
            return ZOR_OK;
        case 104:
            if (v[0] > 1) return ZOR_FAILED;
            a->purpose = v[0];
            REE_LOG(3, kTag, "[ACQ] purpose = %s", v[0] ? "verify" : "enroll");
            return ZOR_OK;
        case 105: {
            static const char* const names[] = {
                "ZOR_CAPTURE_ACCEPTANCE_CRITERIA_DEFAULT", "ZOR_CAPTURE_ACCEPTANCE_CRITERIA_PRESET_A",
                "ZOR_CAPTURE_ACCEPTANCE_CRITERIA_PRESET_B", "ZOR_CAPTURE_ACCEPTANCE_CRITERIA_CUSTOMIZE"};
            // The limit also guards names, which has four entries. Only the first four bytes of
            // criteria_block are replaced.
            if (v[0] > 3) return ZOR_FAILED;
            const uint32_t index = v[0];
            memcpy(a->criteria_block, &index, 4);
            REE_LOG(3, kTag, "[ACQ] criteria = %s", names[index]);
            return ZOR_OK;
        }
        case 201: {
            // This is n - 1, so up to 256 bytes of value pass, enough for 255 characters and a
            // final 0. With 256 bytes and no 0 among them, the first 255 are kept.
            const uint32_t text = in_length - 5;
            if (text > ZOR_IDENTITY_NAME_MAX) return ZOR_FAILED;
            // At most 255 bytes, always terminated in the 256-byte field.
            const size_t copy = strnlen(reinterpret_cast<const char*>(v), n < 255 ? n : 255);
            memset(a->account, 0, sizeof a->account);
            memcpy(a->account, v, copy);
            REE_LOG(3, kTag, "[ACQ] User = %s", a->account);
            return ZOR_OK;
        }
        default:
            return ZOR_FAILED;
    }
}

// Lies on the stack of zor_enroll and borrows the caller's token, so prepare_enroll has to be done
// with it before thread_manager_run_task_prepared returns. VerifyInput lives under the same rule.
struct EnrollInput {
    ree_zor_agent_t* agent;
    const uint8_t* token;
    uint32_t token_length;
    uint64_t user_id;
    uint32_t timeout;
};

void prepare_enroll(void* p) {
    auto* in = static_cast<EnrollInput*>(p);
    ree_zor_agent_t* a = in->agent;
    memset(a->token, 0, sizeof a->token);
    // Copies the fixed length without looking at token_length, which zor_enroll has already
    // compared with it.
    memcpy(a->token, in->token, ZOR_AUTH_TOKEN_LENGTH);
    a->token_length = in->token_length;
    a->user_id = in->user_id;
    a->enroll_timeout = in->timeout;
    a->enrolled_count = 0;
}

struct VerifyInput {
    ree_zor_agent_t* agent;
    uint64_t operation_id;
};

void prepare_verify(void* p) {
    auto* in = static_cast<VerifyInput*>(p);
    in->agent->operation_id = in->operation_id;
}

// Shared by the three entries that start a task. thread_manager is null when its start failed in
// init_steps, and then nothing is queued. Error codes of the thread manager all become ZOR_FAILED.
zor_ec queue_task(ree_task_fn fn, ree_zor_agent_t* a, void (*prepare)(void*), void* argument) {
    if (!a->thread_manager) return ZOR_FAILED;
    return thread_manager_run_task_prepared(fn, a, TASK_PROCESS, prepare, argument) == ZOR_OK ? ZOR_OK
                                                                                               : ZOR_FAILED;
}

}  // namespace

// Returns the running agent or builds one. *out has to be null on entry and is set only on
// success. Each success needs its own zor_uninit_sdk, also where the agent is shared.
extern "C" zor_ec zor_init_sdk(ree_zor_agent_t** out) try {
    REE_LOG(4, kTag, "entered");
    if (!out || *out) {
        REE_LOG(6, kTag, "pp_client_app is invalid");
        return ZOR_INVALID_ARG;
    }
    REE_LOG(4, kTag, "libree_zor_agent build " __DATE__);
    std::lock_guard<std::mutex> lock(g_agent_mutex);
    if (g_agent) {
        *out = g_agent;
        ++g_agent_users;
        REE_LOG(4, kTag, "the running agent is shared, %u users", g_agent_users);
        return ZOR_OK;
    }
    auto* a = new (std::nothrow) ree_zor_agent();
    if (!a) {
        REE_LOG(6, kTag, "Failed to make ree client app instance");
        return ZOR_NO_MEMORY;
    }
    zor_ec ec = ZOR_FAILED;
    // An exception from the steps is caught here, where a is still known and can be given to fail;
    // the outer handler could not release it.
    try {
        ec = init_steps(a);
    } catch (...) {
        ec = ZOR_FAILED;
    }
    if (ec != ZOR_OK) return fail(a, ec);
    g_agent = a;
    g_agent_users = 1;
    *out = a;
    return ZOR_OK;
} catch (...) {
    return ZOR_FAILED;
}

extern "C" zor_ec zor_uninit_sdk(ree_zor_agent_t* a) try {
    REE_LOG(4, kTag, "entered");
    std::lock_guard<std::mutex> lock(g_agent_mutex);
    // Only the address is compared and nothing behind it is read, so a pointer that is not the
    // running agent is refused without being followed.
    if (!a || a != g_agent) {
        REE_LOG(6, kTag, "p_ca_impl is invalid");
        return ZOR_INVALID_ARG;
    }
    if (--g_agent_users > 0) {
        REE_LOG(4, kTag, "the agent stays for %u users", g_agent_users);
        return ZOR_OK;
    }
    // Cleared first, so an exception from teardown cannot leave it pointing to a deleted agent.
    // The mutex stays held, and an init in another thread waits for the end of the release before
    // it builds a new one.
    g_agent = nullptr;
    teardown(a);
    return ZOR_OK;
} catch (...) {
    return ZOR_FAILED;
}

// Takes no OperationLock, so a busy agent does not make it fail. Event 1003 is sent whether or not
// a task was there to cancel.
extern "C" zor_ec zor_cancel(ree_zor_agent_t* a) try {
    REE_LOG(4, kTag, "entered");
    if (!a) return ZOR_INVALID_ARG;
    if (a->thread_manager) thread_manager_cancel_task();
    notify(a, 1003, nullptr, 0);
    checkin_append_false_touch(1);
    return ZOR_OK;
} catch (...) {
    return ZOR_FAILED;
}

extern "C" zor_ec zor_set_active_group(ree_zor_agent_t* a, uint32_t gid, const char* path) try {
    REE_LOG(4, kTag, "entered");
    if (!a || !path) {
        REE_LOG(6, kTag, "p_data_path or p_ree_zor_agent is invalid");
        return ZOR_INVALID_ARG;
    }
    // In a function try block the locals are destroyed before the handler runs, so the lock is
    // given back after an exception too. The other entries with a lock rely on the same rule.
    OperationLock lock;
    if (!lock.held) {
        REE_LOG(6, kTag, "%s", kBusy);
        return ZOR_FAILED;
    }
    return set_active_group_locked(a, gid, path);
} catch (...) {
    return ZOR_FAILED;
}

extern "C" zor_ec zor_acquisition(ree_zor_agent_t* a) try {
    REE_LOG(4, kTag, "entered");
    if (!a) return ZOR_INVALID_ARG;
    return queue_task(acquisition_entry, a, nullptr, nullptr);
} catch (...) {
    return ZOR_FAILED;
}

// Challenge and error share the return value: 0 stands for a null agent, a failed command or a
// reply that is not 8 bytes long, and 1 for an agent that is busy.
extern "C" uint64_t zor_pre_enroll(ree_zor_agent_t* a) try {
    REE_LOG(4, kTag, "entered");
    if (!a) {
        REE_LOG(6, kTag, "p_ca_impl is invalid");
        return 0;
    }
    OperationLock lock;
    if (!lock.held) {
        REE_LOG(6, kTag, "%s", kBusy);
        return 1;
    }
    uint8_t reply[8] = {};
    zor_exec_result_t r{};
    r.reply = reply;
    r.response_size = sizeof reply;
    zor_command_t c{0x6001, 0, nullptr, 0, reply, sizeof reply};
    zor_ec ec = ree_cmd_handler(a, &c, &r);
    uint64_t challenge = 0;
    if (ec == ZOR_OK && r.response_size == sizeof reply) memcpy(&challenge, reply, 8);
    REE_LOG(3, kTag, "cmd[0x%X] end, zor_ec = 0x%02X, challenge = %d", 0x6001u, ec, static_cast<int>(challenge));
    REE_LOG(4, kTag, "end");
    return challenge;
} catch (...) {
    return 0;
}

extern "C" zor_ec zor_enroll(ree_zor_agent_t* a, const uint8_t* token, uint32_t token_length, uint32_t,
                             uint64_t user_id, uint32_t timeout) try {
    REE_LOG(4, kTag, "entered");
    if (!a) {
        REE_LOG(6, kTag, "NULL p_ca_impl");
        return ZOR_INVALID_ARG;
    }
    // Tested before the token: a user id of 0 sends event 1040 and returns ZOR_OK, and no task is
    // queued.
    if (user_id == 0) {
        REE_LOG(6, kTag, "NULL user_id");
        notify(a, 1040, nullptr, 0);
        return ZOR_OK;
    }
    // prepare_enroll copies exactly this many bytes, so a shorter token would be read past its
    // end.
    if (!token || token_length != ZOR_AUTH_TOKEN_LENGTH) {
        REE_LOG(6, kTag, "Invalid token length %u", token_length);
        return ZOR_INVALID_ARG;
    }
    EnrollInput in{a, token, token_length, user_id, timeout};
    return queue_task(enroll_entry, a, prepare_enroll, &in);
} catch (...) {
    return ZOR_FAILED;
}

extern "C" zor_ec zor_post_enroll(ree_zor_agent_t*) {
    REE_LOG(4, kTag, "entered");
    return ZOR_OK;
}

// Failures give 0, including a reply that is not 8 bytes long, so a partly filled id is not
// returned.
extern "C" uint64_t zor_get_authenticator_id(ree_zor_agent_t* a) try {
    REE_LOG(4, kTag, "entered");
    if (!a) {
        REE_LOG(6, kTag, "p_ca_impl is invalid");
        return 0;
    }
    OperationLock lock;
    if (!lock.held) {
        REE_LOG(6, kTag, "%s", kBusy);
        return 0;
    }
    uint64_t id = 0;
    uint32_t size = 0;
    zor_ec ec = ree_get_zor_prop(a, ZOR_PROP_AUTHENTICATOR_ID, &id, sizeof id, &size);
    if (ec != ZOR_OK) {
        REE_LOG(6, kTag, "%s, %d", "Failed to get auth_id", static_cast<int>(ec));
        return 0;
    }
    if (size != sizeof id) {
        REE_LOG(6, kTag, "%s, %d", "Invalid returned bytes", static_cast<int>(size));
        return 0;
    }
    REE_LOG(3, kTag, "authenticator_id = %llu", static_cast<unsigned long long>(id));
    return id;
} catch (...) {
    return 0;
}

extern "C" zor_ec zor_authenticate(ree_zor_agent_t* a, uint64_t operation_id, uint32_t) try {
    REE_LOG(4, kTag, "entered");
    if (!a) return ZOR_INVALID_ARG;
    VerifyInput in{a, operation_id};
    // The operation id goes into the agent through prepare_verify, which the thread manager is
    // given together with the task.
    return queue_task(verify_entry, a, prepare_verify, &in);
} catch (...) {
    return ZOR_FAILED;
}

extern "C" zor_ec zor_remove(ree_zor_agent_t* a, uint32_t gid, uint32_t fid) try {
    REE_LOG(4, kTag, "entered");
    OperationLock lock;
    if (!lock.held) {
        REE_LOG(6, kTag, "%s", kBusy);
        return ZOR_FAILED;
    }
    REE_LOG(3, kTag, "gid = %u, fid = %u", gid, fid);
    // Only fingers of the active group can be removed. gid is compared under the lock because
    // zor_set_active_group changes it under the same lock.
    if (!a || gid != a->gid) {
        REE_LOG(6, kTag, "Not active group gid [%u, %u]", gid, a ? a->gid : 0u);
        return ZOR_INVALID_ARG;
    }
    return remove_locked(a, gid, fid);
} catch (...) {
    return ZOR_FAILED;
}

extern "C" zor_ec zor_enumerate(ree_zor_agent_t* a) try {
    REE_LOG(4, kTag, "entered");
    if (!a) return ZOR_INVALID_ARG;
    OperationLock lock;
    if (!lock.held) {
        REE_LOG(6, kTag, "Another operation is doing, return not idle");
        return ZOR_FAILED;
    }
    return enumerate_locked(a);
} catch (...) {
    return ZOR_FAILED;
}

extern "C" void zor_set_on_callback_proc(ree_zor_agent_t* a, zor_event_proc_t proc) try {
    REE_LOG(4, kTag, "entered");
    // A null proc is ignored, so a callback can be replaced here but not removed. The store comes
    // before notify, so event 1 can already go to the new one.
    if (!a || !proc) return;
    a->proc.store(proc);
    notify(a, 1, nullptr, 0);
} catch (...) {
}

extern "C" zor_ec zor_extra_api(ree_zor_agent_t* a, uint32_t cmd, const uint8_t* in, uint32_t in_length,
                                uint8_t* out, uint32_t* out_length) try {
    REE_LOG(4, kTag, "entered, cmd_id %d", static_cast<int>(cmd));
    if (!a) return ZOR_INVALID_ARG;
    // 2002 changes settings, and the numbers from 3000 to 3006 lead to the inline tests. An
    // unknown number returns ZOR_OK and does nothing, so ZOR_OK does not prove that a command
    // exists.
    switch (cmd) {
        case 3:
            return ree_inline_invoke_cmd(a, in, in_length, out, out_length);
        case 2002:
            return sync_ini_config(a, in, in_length);
        case 2003:
            return ree_verification_extra_api(a, 2003, in, in_length, out, out_length);
        case 3000: {
            if (!in || in_length < 4) return ZOR_INVALID_ARG;
            const uint32_t id = rd32(in);
            return ree_inline_test_handler(a, &id, 1, out, out_length);
        }
        case 3001:
            return ree_inline_register_test(a, out, out_length);
        case 3002: {
            // The status returned is that of the last part run: with a first word other than 0, or
            // without room for it, the status of the first part stands.
            zor_ec ec = ree_inline_common_dot_test(a, out, out_length);
            // The second part follows a passing first part; the word is read
            // only where the caller gave room for it.
            if (out && out_length && *out_length >= 4 && rd32(out) == 0) {
                ec = ree_inline_normal_scan_dot_test(a, out, out_length);
            }
            return ec;
        }
        case 3003:
            return ree_inline_snr_test_cali(a, out, out_length);
        case 3004:
            return ree_inline_snr_test(a, out, out_length);
        case 3005:
            return ree_inline_interrupt_test(a, out, out_length);
        case 3006:
            return ree_inline_image_test(a, out, out_length);
        default:
            return ZOR_OK;
    }
} catch (...) {
    return ZOR_FAILED;
}
