// The agent core: routing of every command to the trusted application, power
// states, properties, sensor bring-up, identity and die check, finger events,
// the interrupt wait, the idle task, the screen monitor and the cancel
// function.
#include "ree_zor_agent_impl.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "ree_flow_common.h"
#include "ree_platform_android.h"
#include "ree_transporter_qsee.h"

using zor_flow::rd32;
using zor_flow::wipe;
using zor_flow::wr32;

namespace {

constexpr char kTag[] = "REE_CA";
constexpr uint32_t kSpiPowerTag = 0x20050103;
// Sixty seconds, in the microseconds that ree_die_check subtracts; its log divides the same
// difference by 1000 to show milliseconds.
constexpr uint64_t kDieCheckIntervalUs = 60000000;

// A serialised parameter list {count, value bytes, entries}; the bytes are
// wiped when it goes (a list can carry a key).
struct ParamList {
    std::vector<uint8_t> bytes;
    ~ParamList() { wipe(bytes.data(), bytes.size()); }
};

// Flattens an array of zor_param_t, whose values sit behind pointers or inline, into one
// contiguous buffer. One 4-byte parameter gives values = 12 and total = 20: count 1, byte count
// 12, then tag, size 4 and the four value bytes.
zor_ec serialise(const zor_command_t* c, ParamList& out) {
    // The payload must be a whole number of parameters. An empty payload is accepted and yields an
    // 8-byte list holding two zeros.
    if (c->payload_length % sizeof(zor_param_t) != 0 || (c->payload_length && !c->payload)) return ZOR_INVALID_ARG;
    const auto* params = static_cast<const zor_param_t*>(c->payload);
    const uint32_t count = c->payload_length / sizeof(zor_param_t);
    uint64_t values = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A null value pointer means the value is held in inline_value, so a size above 8 without
        // a pointer is refused before the copy below could read past it.
        if (!params[i].value && params[i].size > 8) return ZOR_INVALID_ARG;
        // The sum is 64 bits wide, so large sizes cannot wrap round and slip under the limit check
        // that guards the allocation.
        values += 8ull + params[i].size;
    }
    // Like the helper's lists: the byte count covers entry headers and values.
    const uint64_t total = 8 + values;
    if (total > ZOR_MAX_CALLBACK_BYTES) return ZOR_INVALID_ARG;
    out.bytes.assign(total, 0);
    uint8_t* p = out.bytes.data();
    wr32(p, count);
    wr32(p + 4, static_cast<uint32_t>(values));
    p += 8;
    for (uint32_t i = 0; i < count; ++i) {
        wr32(p, params[i].tag);
        wr32(p + 4, params[i].size);
        if (params[i].size) memcpy(p + 8, params[i].value ? params[i].value : params[i].inline_value, params[i].size);
        p += 8 + params[i].size;
    }
    return ZOR_OK;
}

// Decides which of the two execute paths ree_cmd_handler takes. The workflow end commands 0x1F,
// 0x2F and 0x42 fall in these ranges, while 0x5F, the end of the inline workflow, does not and
// goes the non-capture way.
bool is_capture_command(uint32_t cmd) {
    return (cmd >= 0x10 && cmd <= 0x2F) || (cmd >= 0x40 && cmd <= 0x42) || (cmd >= 0x8000 && cmd <= 0x8FFF);
}

// Codes outside the table give "unknown" instead of indexing past its end, so values from a result
// record can be passed in unchecked.
const char* name_or(const char* const* names, uint32_t count, uint32_t v) { return v < count ? names[v] : "unknown"; }

// The position in this and the following tables is the numeric code in the result record.
// log_capture_result passes the lengths 5, 7, 4 and 4 as literals, so they must change together
// with the tables.
const char* const kCaptureNames[] = {"ZOR_FTC_NONE", "ZOR_FTC_FAIL", "ZOR_FTC_SKIP", "ZOR_FTC_END_OF_DB",
                                     "ZOR_FTC_DONE"};
const char* const kProcessNames[] = {"ZOR_FTX_NONE",      "ZOR_FTX_NOT_COMPLETE", "ZOR_FTX_DUPLICATE",
                                     "ZOR_FTX_QC_FAIL",   "ZOR_FTX_REDUNDANT",    "ZOR_FTX_DONE",
                                     "ZOR_FTX_MAX_REASONS"};
const char* const kMatchNames[] = {"ZOR_FTM_NONE", "ZOR_FTM_NOT_MATCH", "ZOR_FTM_MATCHED", "ZOR_FTM_MAX_REASONS"};
const char* const kUpdateNames[] = {"ZOR_FTU_NONE", "ZOR_FTU_NO_UPDATE", "ZOR_FTU_DONE", "ZOR_FTU_MAX_REASONS"};

void log_capture_result(const ree_zor_agent_t* a, const zor_exec_result_t* r) {
    using namespace zor_flow;
    const char* wf = name_or(zor_workflow_names, ZOR_WORKFLOW_COUNT, a->current_workflow);
    REE_LOG(3, kTag, "%s_status_return (capture = %s, finger = %s, process = %s, %s, %s)", wf,
            name_or(kCaptureNames, 5, u32_at(*r, kOffCapture)), condition_name(u32_at(*r, kOffCondition), "unknown"),
            name_or(kProcessNames, 7, u32_at(*r, kOffProcess)), name_or(kMatchNames, 4, u32_at(*r, kOffMatch)),
            name_or(kUpdateNames, 4, u32_at(*r, 64)));
    REE_LOG(3, kTag, "%s_status_fp_indicator (empty = %d, partial = %d, water = %d, wet = %d, palm = %d)", wf,
            u8_at(*r, 10), u8_at(*r, 11), u8_at(*r, 12), u8_at(*r, 13), u8_at(*r, kOffPalm));
    REE_LOG(3, kTag,
            "%s_status_fp_indicator_ex (wfp_finger = %u, wfp_water = %u, wfp_empty = %u, pwr_noise = %u, slide = %u)",
            wf, u8_at(*r, 40), u8_at(*r, 41), u8_at(*r, kOffWfpEmpty), u8_at(*r, kOffNoise), u8_at(*r, kOffSlide));
}

// Calls the capture task directly. ree_cmd_handler switches the bus on whenever tee_spi_powered is
// 0, and that flag is only updated after this returns, so going through the handler would recurse.
zor_ec send_spi_power(ree_zor_agent_t* a, uint32_t on, zor_exec_result_t* result) {
    zor_param_t p = zor_flow::param_inline(kSpiPowerTag, 4, on ? 1 : 0);
    zor_command_t c{0x8004, 0, &p, sizeof p, nullptr, 0};
    return ree_execute_capture_task(a, &c, result);
}

// Ends the running workflow through the core's end step.
void end_running(ree_zor_agent_t* a) {
    // The check keeps the table's entry 0x00 for "none" from being sent as a command.
    // current_workflow is cleared by ree_workflow_end, and only if the end command succeeds.
    if (a->current_workflow != ZOR_WORKFLOW_NONE) ree_workflow_end(a, a->current_workflow);
}

// Reads and clears the flag in one atomic step, so a request set by another thread is either taken
// now or left for the next call, and two takers cannot both act on one request.
bool die_check_flag_take(ree_zor_agent_t* a) { return __atomic_exchange_n(&a->die_check_pending, 0, __ATOMIC_ACQ_REL); }

// The idle task's "bring the sensor to finger detect"; false when the
// sensor is left as it is (inline workflow at the first call).
zor_ec to_finger_detect(ree_zor_agent_t* a, bool end_inline, bool* stop) {
    *stop = false;
    uint32_t wf = a->current_workflow;
    // These two workflows count as finger detect already, so nothing is restarted and the sensor
    // keeps its state.
    if (wf == ZOR_WORKFLOW_VERIFY || wf == ZOR_WORKFLOW_NAVIGATION) return ZOR_OK;
    // The inline workflow survives the idle task's first call and makes it return at once. After a
    // die check the call passes end_inline = true, and inline is ended like the rest.
    if (wf == ZOR_WORKFLOW_INLINE && !end_inline) {
        *stop = true;
        return ZOR_OK;
    }
    if (wf != ZOR_WORKFLOW_NONE) ree_workflow_end(a, wf);
    return ree_verification_start(a);
}

// The mode message is itself a command to the sensor side, so it goes out before the bus is
// switched off. Both calls bypass ree_cmd_handler, which would undo them; the next command through
// the handler sees the cleared flags and powers up again.
void power_down_idle(ree_zor_agent_t* a) {
    ree_notify_sensor_power_mode_state(a, 0);
    ree_switch_tee_spi_power_state(a, 0);
}

// Adapts the untyped context pointer of the interrupt wait to the agent; ree_evt_wait_interrupt
// stores the agent in that context.
void wait_callback(void* agent) { ree_task_in_wait_interrupt(static_cast<ree_zor_agent_t*>(agent)); }

// Holds io_mutex so that ree_cancel_execute, which tests and uses a->io under the same lock,
// cannot meet a device being closed. Callers must not hold the lock already. The handle is nulled
// first and then passed on as callback property 0, so that side receives the null.
void close_device(ree_zor_agent_t* a) {
    std::lock_guard<std::mutex> lock(a->io_mutex);
    ree_io_device_close(a->io);
    a->io = nullptr;
    ree_callback_set_prop(0, &a->io, sizeof a->io);
}

// Each exit of ree_read_sensor_id_execute that follows a command must pass through here:
// ree_read_sensor_id waits on this semaphore without a limit and would hang if the post were
// missed.
void sensor_id_done(ree_zor_agent_t* a, zor_ec ec, zor_ec* out) {
    *out = ec;
    ree_semaphore_post(a->sensor_id_semaphore);
}

}  // namespace

// Indexed by the workflow number, like zor_workflow_end_commands below, so a new workflow needs an
// entry at the same position in both tables.
const char* const zor_workflow_names[ZOR_WORKFLOW_COUNT] = {"none",         "none",       "enrollment", "verification",
                                                            "acquisition",  "navigation", "inline",
                                                            "inline_acquisition"};
// Several workflows share an end command: verification and navigation both end with 0x2F, and the
// two acquisition kinds with 0x42.
const uint32_t zor_workflow_end_commands[ZOR_WORKFLOW_COUNT] = {0x00, 0x2F, 0x1F, 0x2F, 0x42, 0x2F, 0x5F, 0x42};

extern "C" zor_ec notify(ree_zor_agent_t* a, uint32_t event_id, const void* data, uint32_t size) {
    REE_LOG(4, kTag, "entered, event_id %d", static_cast<int>(event_id));
    if (!a) return ZOR_OK;
    // The pointer is loaded once into a local, so clearing it on another thread between the test
    // and the call cannot cause a call through null. A missing listener is not an error.
    zor_event_proc_t proc = a->proc.load();
    if (proc) proc(event_id, data, size);
    return ZOR_OK;
}

// Common entry for commands that may find the hardware asleep. It refuses work after a shutdown,
// wakes the device, the bus and the sensor in that order, checks the command against the running
// workflow, and only then sends it.
extern "C" zor_ec ree_cmd_handler(ree_zor_agent_t* a, zor_command_t* c, zor_exec_result_t* r) {
    if (!a || !c) return ZOR_INVALID_ARG;
    if (a->hw_unavailable) {
        REE_LOG(6, kTag, "HW Unavaliable");
        return ZOR_FAILED;
    }
    if (a->io) {
        // Starts as 1 so that only a successful query reporting 0 triggers the power-up. A device
        // that was off also needs the reset after power returns.
        uint32_t state = 1;
        if (ree_io_get_power_state(a->io, &state) == ZOR_OK && state == 0) {
            ree_io_device_power_control(a->io, 1);
            ree_io_device_reset(a->io);
        }
    }
    // The bus comes before the power mode because the mode message travels as a command of its
    // own. Outside verification and navigation the bus switch returns without setting its flag, so
    // this test simply repeats on the next command.
    if (!a->tee_spi_powered) ree_switch_tee_spi_power_state(a, 1);
    if (!a->sensor_power_mode) ree_notify_sensor_power_mode_state(a, 1);
    const uint32_t cmd = c->cmd, wf = a->current_workflow;
    // The ranges in these three checks leave out the first and last command of each group, such as
    // 0x10 and 0x1F. Starting and ending must pass whatever current_workflow says, since it is set
    // only after a start succeeds.
    if (cmd >= 0x11 && cmd <= 0x1E && wf != ZOR_WORKFLOW_ENROLL) {
        REE_LOG(6, kTag, "Enroll cmd, current_workflow = %u", wf);
        return ZOR_FAILED;
    }
    if (cmd >= 0x21 && cmd <= 0x2E && wf != ZOR_WORKFLOW_VERIFY && wf != ZOR_WORKFLOW_NAVIGATION) {
        REE_LOG(6, kTag, "Verify/Navi cmd, current_workflow = %u", wf);
        return ZOR_FAILED;
    }
    if (cmd == 0x41 && wf != ZOR_WORKFLOW_ACQUISITION && wf != ZOR_WORKFLOW_INLINE_ACQUISITION) {
        REE_LOG(6, kTag, "ACQ cmd, current_workflow = %u", wf);
        return ZOR_FAILED;
    }
    return is_capture_command(cmd) ? ree_execute_capture_task(a, c, r) : ree_execute_non_capture_task(a, c, r);
}

extern "C" zor_ec ree_execute_non_capture_task(ree_zor_agent_t* a, zor_command_t* c, zor_exec_result_t* r) {
    REE_LOG(4, kTag, "ree_execute_non_capture_task");
    ParamList list;
    const void* payload = c->payload;
    uint32_t length = c->payload_length;
    uint8_t* reply = static_cast<uint8_t*>(c->reply);
    uint32_t capacity = c->reply_length;
    // Only these two commands take a parameter array and need it flattened; the others hand their
    // payload bytes on as they are.
    if (c->cmd == 0x6000 || c->cmd == 0x3003) {
        zor_ec ec = serialise(c, list);
        if (ec != ZOR_OK) return ec;
        payload = list.bytes.data();
        length = static_cast<uint32_t>(list.bytes.size());
    }
    uint32_t event = c->event;
    // A command without a payload sends its event as four bytes instead. For the two serialised
    // commands payload is non-null by now, so their event is logged but not sent.
    if (!payload && event) {
        payload = &event;
        length = 4;
    }
    REE_LOG(3, kTag, "Send command: 0x%X, event: 0x%X", c->cmd, c->event);
    uint32_t reply_length = capacity;
    zor_ec ec;
    if (c->cmd == 0x3003) {
        ec = a->helper->fntbl->dispatcher(a->helper, c->cmd, static_cast<const uint8_t*>(payload), length, reply,
                                          capacity, &reply_length, 0);
    } else {
        ec = ree_opm_do_command(c->cmd, payload, length, reply, &reply_length);
    }
    REE_LOG(3, kTag, "Send command: 0x%X, event: 0x%X, error: 0x%02X", c->cmd, c->event, ec);
    // The reported length may exceed the buffer; the cap keeps the copy below within reply.
    if (reply_length > capacity) reply_length = capacity;
    if (ec == ZOR_OK && r) {
        // response_size is the capacity of r->reply on entry and the reply length on return.
        // ree_get_zor_prop passes the same buffer in both places, so for it nothing is copied and
        // just the length is updated. On failure the size keeps its entry value.
        if (r->reply && r->reply != reply && reply && r->response_size >= reply_length) {
            memcpy(r->reply, reply, reply_length);
        }
        r->response_size = reply_length;
    }
    return ec;
}

// Sends a command with the SPI clock and the wakelock held. It does not touch power or check the
// workflow, which is why the power functions and the shutdown call it directly.
extern "C" zor_ec ree_execute_capture_task(ree_zor_agent_t* a, zor_command_t* c, zor_exec_result_t* r) {
    if (!a || !c) {
        REE_LOG(6, kTag, "p_ree_zor_agent is invalid");
        return ZOR_INVALID_ARG;
    }
    izor_agent_helper_impl_t* h = a->helper;
    if (!h) return ZOR_FAILED;
    const uint32_t cmd = c->cmd;
    // From here on there must be no early return: the releases at the end of the function undo
    // this clock and wakelock request, so errors are carried in ec instead.
    ree_io_set_spi_clock(a->io, 1);
    if (a->io) ree_io_device_wakelock_enable(a->io, 1);
    zor_ec ec;
    uint32_t event = 0;
    if (cmd == 0x8002 || cmd == 0x8003) {
        ParamList list;
        ec = serialise(c, list);
        if (ec == ZOR_OK) {
            // The reply goes to a local buffer first. The caller gets exactly the number of bytes
            // it asked for, and only if at least that many arrived; a shorter reply leaves its
            // buffer and size untouched.
            std::vector<uint8_t> reply(c->reply_length);
            uint32_t reply_length = 0;
            ec = h->fntbl->dispatcher(h, cmd, list.bytes.data(), static_cast<uint32_t>(list.bytes.size()),
                                      reply.empty() ? nullptr : reply.data(), static_cast<uint32_t>(reply.size()),
                                      &reply_length, 0);
            if (reply_length > reply.size()) reply_length = static_cast<uint32_t>(reply.size());
            if (ec == ZOR_OK && r && r->reply && reply_length >= r->response_size) {
                memcpy(r->reply, reply.data(), r->response_size);
                r->response_size = reply_length;
            }
        }
    } else {
        const auto* params = static_cast<const zor_param_t*>(c->payload);
        uint32_t count = c->payload_length / sizeof(zor_param_t);
        void* result = nullptr;
        if (cmd == 0x11 || cmd == 0x21) {
            event = c->event;
            // For 0x11 and 0x21 parameters are forwarded only with event 6; with another event
            // they are dropped even if the caller supplied them.
            if (event != 6) {
                params = nullptr;
                count = 0;
            }
            if (r) result = r->capture_result;
        } else if (cmd == 0x41) {
            event = c->event;
            params = nullptr;
            count = 0;
            if (r) result = r->capture_result;
        }
        // Clears the record before sending, so fields that are not filled in read as zero and not
        // as the previous capture's values.
        if (result) memset(result, 0, ZOR_RESULT_RECORD_SIZE);
        ec = h->fntbl->send_message(h, cmd, event, params, count, result);
        // A non-null result was taken from r, so r is valid here. Commands other than 0x11, 0x21
        // and 0x41 have no record and log nothing.
        if (ec == ZOR_OK && result) log_capture_result(a, r);
    }
    if (a->io) ree_io_device_wakelock_enable(a->io, 0);
    ree_io_set_spi_clock(a->io, 0);
    REE_LOG(3, kTag, "Send command: 0x%X, event: 0x%X, error: 0x%02X", cmd, event, ec);
    return ec;
}

extern "C" zor_ec ree_execute_cmd(void* user_data, uint32_t cid, const void* payload, uint32_t length,
                                  uint8_t* reply, uint32_t capacity, uint32_t* reply_length) {
    // reply_length is required because it carries the capacity in and the actual length out. The
    // failing returns in this function leave it as the caller had it.
    if (!reply_length) {
        REE_LOG(6, kTag, "p_resp_size is invalid");
        return ZOR_INVALID_ARG;
    }
    // A cancel ends a task's callback requests at the next one: the
    // canceller waits for the task thread, and the application may keep
    // asking. A synchronous caller's command is no task and goes on.
    const auto* a = static_cast<const ree_zor_agent_t*>(user_data);
    if (cid == ZOR_CMD_CALLBACK_REPLY && a && a->is_execution_canceled.load() && thread_manager_on_task_thread()) {
        REE_LOG(4, kTag, "callback requests canceled");
        return ZOR_FAILED;
    }
    *reply_length = capacity;
    return ree_opm_do_command(cid, payload, length, reply, reply_length);
}

// Sends the end command through ree_cmd_handler, so a sleeping sensor is woken for it. If the
// command fails, current_workflow stays set and the end can be tried again.
extern "C" zor_ec ree_workflow_end(ree_zor_agent_t* a, uint32_t workflow) {
    if (!a || workflow >= ZOR_WORKFLOW_COUNT) {
        REE_LOG(6, kTag, "p_ca_impl or workflow is invalid");
        return ZOR_FAILED;
    }
    zor_command_t c{zor_workflow_end_commands[workflow], 0, nullptr, 0, nullptr, 0};
    zor_ec ec = ree_cmd_handler(a, &c, nullptr);
    if (ec == ZOR_OK) a->current_workflow = ZOR_WORKFLOW_NONE;
    return ec;
}

// Opens the device and then runs the bring-up steps in table order, stopping at the first failure.
// A failed step leaves a->io set, and releasing it is the job of ree_uninit_hw.
extern "C" zor_ec ree_init_hw(ree_zor_agent_t* a) {
    if (!a) {
        REE_LOG(6, kTag, "p_ree_zor_agent is invalid");
        return ZOR_INVALID_ARG;
    }
    zor_ec ec = ree_io_device_open(&a->io);
    if (ec != ZOR_OK) {
        REE_LOG(6, kTag, "Failed to open device [0x%02X]", ec);
        return ZOR_FAILED;
    }
    struct Step {
        const char* text;
        zor_ec (*run)(ree_zor_agent_t*);
    };
    // The order matters: the device is powered before its pin is set, and reset comes last. The
    // SPI step sends nothing and reports success unless verification or navigation is running.
    static const Step steps[] = {
        {"Failed to get resource", [](ree_zor_agent_t* x) { return ree_io_get_resource(x->io); }},
        {"Failed to enable power control", [](ree_zor_agent_t* x) { return ree_io_device_power_control(x->io, 1); }},
        {"Failed to set pin", [](ree_zor_agent_t* x) { return ree_io_set_pin(x->io, 1); }},
        {"Failed to switch tee spi power state", [](ree_zor_agent_t* x) { return ree_switch_tee_spi_power_state(x, 1); }},
        {"Failed to reset device", [](ree_zor_agent_t* x) { return ree_io_device_reset(x->io); }},
    };
    for (const Step& s : steps) {
        if (s.run(a) != ZOR_OK) {
            REE_LOG(6, kTag, "%s", s.text);
            return ZOR_FAILED;
        }
    }
    return ZOR_OK;
}

// Undoes ree_init_hw in reverse: pin, power, resource, then the handle. Calling it again after the
// device is closed does nothing, because a->io is null by then.
extern "C" zor_ec ree_uninit_hw(ree_zor_agent_t* a) {
    if (!a) {
        REE_LOG(6, kTag, "p_ca_impl is invalid");
        return ZOR_INVALID_ARG;
    }
    if (a->io) {
        // The panel monitor polls this device's socket.
        thread_manager_stop_monitor_task();
        ree_io_set_pin(a->io, 0);
        ree_io_device_power_control(a->io, 0);
        ree_io_free_resource(a->io);
        // This can run on the waiting thread itself, when the wait callback's die check ends in
        // ree_sensor_error_shutdown. Blocking until the wait is over would then never finish, so
        // the close is handed to ree_evt_wait_interrupt.
        if (a->in_interrupt_wait) {
            // Still polled by the finger wait: it ends at its next check and
            // closes the device then.
            const uint8_t one = 1;
            std::lock_guard<std::mutex> lock(a->io_mutex);
            // Property 0 is the cancel flag that ree_cancel_execute also writes.
            ree_io_set_prop(a->io, 0, &one, 1);
            a->release_deferred = 1;
            return ZOR_OK;
        }
        close_device(a);
    }
    return ZOR_OK;
}

extern "C" zor_ec ree_switch_tee_spi_power_state(ree_zor_agent_t* a, uint32_t on) {
    if (!a) return ZOR_INVALID_ARG;
    // Outside these two workflows nothing is sent and tee_spi_powered keeps its value, yet the
    // result is ZOR_OK.
    if (a->current_workflow != ZOR_WORKFLOW_VERIFY && a->current_workflow != ZOR_WORKFLOW_NAVIGATION) return ZOR_OK;
    zor_ec ec = send_spi_power(a, on, nullptr);
    a->tee_spi_powered = on ? 1 : 0;
    return ec;
}

// Event 10 of command 0x21 announces power on and event 11 power off. Unlike the SPI flag,
// sensor_power_mode follows the request in any workflow. The message skips ree_cmd_handler, which
// would call back here while the flag is still 0.
extern "C" void ree_notify_sensor_power_mode_state(ree_zor_agent_t* a, uint32_t on) {
    if (!a) return;
    if (a->current_workflow == ZOR_WORKFLOW_VERIFY || a->current_workflow == ZOR_WORKFLOW_NAVIGATION) {
        zor_command_t c{0x21, on ? 10u : 11u, nullptr, 0, nullptr, 0};
        ree_execute_capture_task(a, &c, nullptr);
    }
    a->sensor_power_mode = on ? 1 : 0;
}

extern "C" zor_ec ree_init_sensor(ree_zor_agent_t* a) {
    if (!a) return ZOR_INVALID_ARG;
    end_running(a);
    // Only the sensor type that ree_read_sensor_id_execute stores for id 0x0611 gets the set-up
    // below, so the id must be read first. Other types return ZOR_OK with nothing sent, though the
    // running workflow has already been ended.
    if (a->common_info.capture_type[1] != 7) return ZOR_OK;
    using zor_flow::param_inline;
    const zor_param_t params[6] = {
        zor_flow::param_ptr(0x46040101, 8, a->common_info.capture_type),
        param_inline(0x62040101, 4, 48),
        param_inline(0x62040118, 4, 800),
        param_inline(0x62040119, 4, 500),
        param_inline(0x62040106, 4, 50),
        param_inline(0x23000101, 4, 1),
    };
    zor_ec ec = zor_flow::send_step(a, 0x8001, 0, params, 6, nullptr);
    if (ec == ZOR_OK) {
        REE_LOG(3, kTag, "sensor initialize suceess");
    } else {
        REE_LOG(6, kTag, "sensor initialize fail");
    }
    return ec;
}

extern "C" zor_ec ree_read_sensor_id(ree_zor_agent_t* a) {
    if (!a) {
        REE_LOG(6, kTag, "NULL p_ca_impl");
        return ZOR_INVALID_ARG;
    }
    zor_ec ec = ree_semaphore_create(&a->sensor_id_semaphore, 0, 1);
    if (ec != ZOR_OK) return ec;
    ec = ree_read_sensor_id_execute(a);
    // ree_read_sensor_id_execute runs on this same thread and posts before it returns, so the wait
    // normally passes at once.
    ree_semaphore_wait(a->sensor_id_semaphore, -1);
    ree_semaphore_release(&a->sensor_id_semaphore);
    return ec;
}

extern "C" zor_ec ree_read_sensor_id_execute(ree_zor_agent_t* a) {
    zor_ec out = ZOR_OK;
    const uint64_t start = REE_GET_TIME();
    a->common_info.capture_type[0] = 2;
    // With no workflow running, an acquisition is started for the read. Marking it as current also
    // keeps ree_get_zor_prop from starting a verification. It is still running on return;
    // ree_init_sensor, for one, ends it.
    if (a->current_workflow == ZOR_WORKFLOW_NONE) {
        static const uint32_t pair[2] = {2, 7};
        const zor_param_t params[2] = {
            zor_flow::param_ptr(0x46040101, 8, pair),
            zor_flow::param_inline(0x62040107, 8, a->common_info.datastore_type[0] + 1024),
        };
        zor_ec ec = zor_flow::send_step(a, 0x40, 0, params, 2, nullptr);
        if (ec != ZOR_OK) {
            sensor_id_done(a, ec, &out);
            return out;
        }
        a->current_workflow = ZOR_WORKFLOW_ACQUISITION;
    }
    uint16_t id = 0;
    uint32_t size = 0;
    zor_ec ec = ree_get_zor_prop(a, ZOR_PROP_DEVICE_ID, &id, 2, &size);
    REE_LOG(3, kTag, "ree_cmd_handler, zor_ec = 0x%04X, exec_result.response_size=%d", ec, static_cast<int>(size));
    REE_LOG(3, kTag, "dev_id = 0x%04X", id);
    // Id 0x0611 stores type 7 and 0x0610 stores type 6. Both make this function succeed, but with
    // type 6 ree_init_sensor skips its set-up and ree_die_check shuts the sensor down.
    if (ec == ZOR_OK && size == 2 && id == 0x0611) {
        REE_LOG(4, kTag, "QC311");
        a->common_info.capture_type[0] = 2;
        a->common_info.capture_type[1] = 7;
    } else if (ec == ZOR_OK && size == 2 && id == 0x0610) {
        REE_LOG(4, kTag, "QV310");
        a->common_info.capture_type[0] = 2;
        a->common_info.capture_type[1] = 6;
    } else {
        REE_LOG(6, kTag, "Unknown Sensor");
        // A reply of the wrong length or an unlisted id turns a successful command into a failure.
        // capture_type[1] keeps its earlier value in that case, so the return code has to be
        // checked as well.
        if (ec == ZOR_OK) ec = ZOR_FAILED;
    }
    REE_GET_TIME_DIFF("read sensor id", start);
    sensor_id_done(a, ec, &out);
    return out;
}

// Reads the sensor id again, at most about once a minute. It returns ZOR_OK even when the check
// fails; callers learn of a failure from hw_unavailable.
extern "C" zor_ec ree_die_check(ree_zor_agent_t* a) {
    REE_LOG(4, kTag, "entered");
    if (!a) return ZOR_OK;
    const uint64_t now = REE_GET_TIME();
    // An elapsed time of exactly 60000000 still counts as too early; the check runs from 60000001
    // on.
    if (now - a->last_die_check < kDieCheckIntervalUs + 1) {
        REE_LOG(3, kTag, "ree_die_check time check %d ", static_cast<int>((now - a->last_die_check) / 1000));
        return ZOR_OK;
    }
    if (ree_read_sensor_id(a) != ZOR_OK || a->common_info.capture_type[1] != 7) {
        REE_LOG(6, kTag, "Failed in sensor id check");
        ree_sensor_error_shutdown(a, 0, 1);
    }
    // Taken after the read, so the interval starts when the check has finished.
    a->last_die_check = REE_GET_TIME();
    return ZOR_OK;
}

extern "C" zor_ec ree_get_zor_prop(ree_zor_agent_t* a, uint32_t key, void* buffer, uint32_t size,
                                   uint32_t* reply_size) {
    // The low half of the key is the set and the high half the property: 0x8101FF01 means set
    // 0xFF01, property 0x8101. In little-endian memory that is the same set-then-id order
    // ree_set_zor_prop expects.
    const uint32_t propset = key & 0xFFFF, propid = key >> 16;
    REE_LOG(3, kTag, "propset = 0x%04X, propid = 0x%04X", propset, propid);
    if (!a || !buffer || size == 0) {
        REE_LOG(6, kTag, "p_ca_impl, p_payload or payload_size is invalid");
        return ZOR_INVALID_ARG;
    }
    // Set 0 can be read without a workflow. Other sets need one, so a verification is started and
    // keeps running after the read.
    if (propset != 0 && a->current_workflow == ZOR_WORKFLOW_NONE) {
        zor_ec ec = ree_verification_start(a);
        if (ec == ZOR_OK) ec = zor_flow::flow_check_vbt(a, kTag);
        if (ec != ZOR_OK) {
            REE_LOG(6, kTag, "Failed to start workflow [0x%04X]", ec);
            if (ec == ZOR_SENSOR_ERROR || ec == ZOR_DEVICE_OPEN_FAILED) ree_sensor_error_shutdown(a, 0, 0);
            return ec;
        }
    }
    uint32_t k = key;
    zor_exec_result_t r{};
    r.reply = static_cast<uint8_t*>(buffer);
    r.response_size = size;
    zor_command_t c{0xFFFFFFFF, 0, &k, 4, buffer, size};
    zor_ec ec = ree_cmd_handler(a, &c, &r);
    REE_LOG(3, kTag, "ree_cmd_handler, zor_ec = 0x%02X, exec_result.response_size=%d", ec,
            static_cast<int>(r.response_size));
    // After a failure response_size still holds the caller's capacity, so 0 is reported in its
    // place.
    if (reply_size) *reply_size = ec == ZOR_OK ? r.response_size : 0;
    return ec;
}

// payload starts with a 2-byte set and a 2-byte id, followed by the value. value_size counts the
// value alone, so the buffer must hold value_size + 4 bytes.
extern "C" zor_ec ree_set_zor_prop(ree_zor_agent_t* a, const void* payload, uint32_t value_size) {
    if (!a || value_size == 0 || !payload) {
        REE_LOG(6, kTag, "p_ca_impl or payload_size is invalid");
        return ZOR_INVALID_ARG;
    }
    uint16_t set, id;
    memcpy(&set, payload, 2);
    memcpy(&id, static_cast<const uint8_t*>(payload) + 2, 2);
    REE_LOG(3, kTag, "propset = 0x%04X, propid = 0x%04X", set, id);
    zor_command_t c{0xFFFFFFFE, 0, payload, value_size + 4, nullptr, 0};
    return ree_cmd_handler(a, &c, nullptr);
}

extern "C" void ree_set_ta_log_level(ree_zor_agent_t* a) {
    constexpr uint32_t kLevel = 0x3C;
    REE_LOG(4, kTag, "entered, log_level = 0x%X", kLevel);
    // Two bytes of set, two of id and four of level fill the eight bytes; only the 4-byte value is
    // counted in the size passed on.
    uint8_t payload[8];
    const uint16_t set = 0xFF01, id = 0x8101;
    memcpy(payload, &set, 2);
    memcpy(payload + 2, &id, 2);
    memcpy(payload + 4, &kLevel, 4);
    ree_set_zor_prop(a, payload, 4);
}

// Sets or clears the cancel state; only the lowest bit of flag counts, so 2 clears it like 0.
// Three kinds of waiter are reached: code polling is_execution_canceled, the idle task on its
// semaphore, and a finger wait through the device property.
extern "C" zor_ec ree_cancel_execute(ree_zor_agent_t* a, uint32_t flag) {
    REE_LOG(4, kTag, "enter, cancel_flag %d", static_cast<int>(flag));
    if (!a) {
        REE_LOG(6, kTag, "p_ree_zor_agent is invalid");
        return ZOR_INVALID_ARG;
    }
    const uint8_t v = flag & 1;
    a->is_execution_canceled.store(v);
    REE_LOG(4, kTag, "is_execution_canceled = %d", v);
    // Posted after the store, so the idle task, once woken, finds the flag set when it tests its
    // loop condition.
    if (v) ree_semaphore_post(a->screen_semaphore);
    std::lock_guard<std::mutex> lock(a->io_mutex);
    if (a->io) ree_io_set_prop(a->io, 0, &v, 1);
    return ZOR_OK;
}

// Brings the sensor to finger detect and powers it down. With the screen monitor on, it then stays
// until cancelled and repeats the die check on each panel-on request. The result is that of the
// first start, whatever later rounds return.
extern "C" zor_ec ree_idle_task_execute(ree_zor_agent_t* a) {
    if (!a) return ZOR_INVALID_ARG;
    if (a->hw_unavailable) {
        REE_LOG(6, kTag, "HW Unavaliable");
        return ZOR_OK;
    }
    bool stop = false;
    zor_ec start = to_finger_detect(a, false, &stop);
    if (stop) return ZOR_OK;
    power_down_idle(a);
    if (!a->screen_monitor) return start;
    REE_LOG(3, kTag, "Check screen on start");
    while (ree_semaphore_wait(a->screen_semaphore, 0) == ZOR_OK) {
    }
    // The drain drops stale wake-ups, but a panel-on posted after the power
    // down may be among them: its flag is still set, so wake once for it.
    // The monitor sets the flag before posting, so no later post is missed.
    if (__atomic_load_n(&a->die_check_pending, __ATOMIC_ACQUIRE)) ree_semaphore_post(a->screen_semaphore);
    while (!a->is_execution_canceled.load()) {
        ree_semaphore_wait(a->screen_semaphore, -1);
        // A wake-up without the flag comes from a cancel or from a request already taken by the
        // finger wait; nothing is done then and the loop condition decides.
        if (die_check_flag_take(a)) {
            ree_die_check(a);
            // The die check may have shut the hardware down. If not, reading the id has woken the
            // sensor through ree_cmd_handler, so it is returned to finger detect and powered down
            // again.
            if (!a->hw_unavailable) {
                to_finger_detect(a, true, &stop);
                power_down_idle(a);
            }
        }
        zor_flow::sleep_ms(10);
    }
    REE_LOG(3, kTag, "Check screen on end");
    return start;
}

extern "C" zor_ec ree_check_screen_status(ree_zor_agent_t* a) {
    if (!a) return ZOR_INVALID_ARG;
    // Hands out the flag and the semaphore that the idle loop consumes, so both must stay valid
    // while the panel is being watched.
    ree_io_get_panel_status(a->io, &a->die_check_pending, a->screen_semaphore);
    return ZOR_OK;
}

// Turns a finger condition into an event, notifies the listener and returns the event number; 0
// means nothing was sent. Condition 5, for example, gives 1018 in any workflow.
extern "C" uint32_t ree_evt_finger_on_callback(ree_zor_agent_t* a, const uint32_t* condition) {
    if (!a || !condition) return 0;
    uint32_t event;
    switch (*condition) {
        case 1:
        case 2:
            // Stays silent only in a verification with trigger type 0; navigation and enrolment,
            // for example, report 1017.
            event = (a->current_workflow == ZOR_WORKFLOW_VERIFY && a->verify_trigger_type == 0) ? 0 : 1017;
            break;
        case 5:
            event = 1018;
            break;
        case 16:
            event = 0;
            break;
        case 21:
        case 22:
            event = 1015;
            break;
        default:
            event = 1019;
            break;
    }
    if (event) {
        // The record lives on this stack frame, so a listener may use the pointer only during the
        // call.
        const zor_event_record_t record{a->gid, 0, 0, 0, nullptr};
        notify(a, event, &record, sizeof record);
    }
    return event;
}

extern "C" zor_ec ree_evt_wait_interrupt(ree_zor_agent_t* a) {
    if (!a) return ZOR_FAILED;
    REE_LOG(3, kTag, "<<<<<<<  PLEASE PUT FINGER ON/OFF  >>>>>>>");
    notify(a, 1020, nullptr, 0);
    if (!a->io) {
        REE_LOG(6, kTag, "No IO instance");
        return ZOR_FAILED;
    }
    const uint32_t wf = a->current_workflow;
    REE_LOG(3, kTag, "current_workflow: %d", static_cast<int>(wf));
    // A caller still waiting to cancel: the device's flag may already have
    // been taken by an earlier wait.
    if (a->is_execution_canceled.load()) {
        REE_LOG(3, kTag, "interrupt canceled");
        return ZOR_FAILED;
    }
    uint32_t per_try = 500;
    int32_t total = -1;
    // Enrolment and the inline acquisition of image test 1103 set their own total. When the wait
    // reports that total as used up, the listener gets event 1039.
    if (wf == ZOR_WORKFLOW_ENROLL) {
        total = 60000;
    } else if (wf == ZOR_WORKFLOW_INLINE_ACQUISITION && a->image_test_cid == 1103) {
        per_try = 50;
        total = 100;
    }
    ree_io_wait_context_t context{wait_callback, a};
    // The callback lets a panel-on request run its die check in the middle of a wait. It is passed
    // only with the screen monitor on and while a touch is awaited.
    const bool with_callback = a->screen_monitor && a->waiting_for_touch.load();
    // While this is set, ree_uninit_hw leaves the device open and sets release_deferred; the close
    // happens just below, once the wait no longer uses the handle.
    a->in_interrupt_wait = 1;
    zor_ec r = ree_io_is_interrupt_triggered(a->io, 0, per_try, total, with_callback ? &context : nullptr);
    a->in_interrupt_wait = 0;
    if (a->release_deferred) {
        a->release_deferred = 0;
        close_device(a);
    }
    if (r == ZOR_OK) {
        REE_LOG(3, kTag, "interrupt triggered");
        return ZOR_OK;
    }
    if (r == ZOR_TOTAL_TIMEOUT) {
        REE_LOG(3, kTag, "interrupt time out");
        notify(a, 1039, nullptr, 0);
        // Time-out and cancel both return ZOR_FAILED; event 1039 is what tells them apart.
        return ZOR_FAILED;
    }
    REE_LOG(3, kTag, "interrupt canceled");
    return ZOR_FAILED;
}

extern "C" zor_ec ree_task_in_wait_interrupt(ree_zor_agent_t* a) {
    if (!a) return ZOR_INVALID_ARG;
    // The monitor setting is tested first, so with it off the pending flag is left untouched. The
    // idle loop takes the same flag, and one request is served by whichever comes first.
    if (a->screen_monitor && die_check_flag_take(a)) ree_die_check(a);
    return ZOR_OK;
}

// Looks up one tag in the helper's pending list of {tag, size, value} entries. Finding nothing, or
// an entry of unusable size, is logged but still returns ZOR_OK with the destination unchanged, so
// callers should preset it.
extern "C" zor_ec ree_get_zor_pending_response(ree_zor_agent_t* a, uint32_t key, void* destination, uint32_t size) {
    if (!a || !destination || size == 0 || !a->helper) return ZOR_INVALID_ARG;
    uint32_t length = 0, count = 0;
    const uint8_t* p = a->helper->fntbl->refer_pending_response(a->helper, &length, &count);
    uint64_t pos = 0;
    for (uint32_t i = 0; p && i < count && pos + 8 <= length; ++i) {
        const uint32_t tag = rd32(p + pos), entry = rd32(p + pos + 4);
        // pos is 64 bits wide, so a huge entry size cannot wrap the sum; an entry reaching past
        // the end stops the search.
        if (pos + 8 + entry > length) break;
        if (tag == key) {
            // A shorter entry is accepted and fills only the first bytes: a 2-byte entry in a
            // 4-byte destination leaves the other two as they were.
            if (entry >= 1 && entry <= size) {
                memcpy(destination, p + pos + 8, entry);
            } else {
                REE_LOG(6, kTag, "%s [%d, %d]", "Invalid size", static_cast<int>(entry), static_cast<int>(size));
            }
            return ZOR_OK;
        }
        // Steps over header and value: a 4-byte entry at 0 puts the next one at 12.
        pos += 8 + entry;
    }
    REE_LOG(6, kTag, "%s [%d, %d]", "NULL p_node", -1, static_cast<int>(size));
    return ZOR_OK;
}

extern "C" zor_ec ree_notify_and_dump_image(ree_zor_agent_t*, const uint8_t*, uint32_t) { return ZOR_OK; }

extern "C" void ree_otg_read_sensor_id(ree_zor_agent_t*) { REE_LOG(4, kTag, "entered"); }

// Final shutdown after a sensor fault. With a cancel command it cancels, cuts the bus, ends the
// workflow and then reports event 1027; without one it reports first. Either way the event goes
// out once from here.
extern "C" void ree_sensor_error_shutdown(ree_zor_agent_t* a, uint32_t cancel_command, uint32_t end_workflow) {
    if (!a) return;
    if (!cancel_command) notify(a, 1027, nullptr, 0);
    if (cancel_command) zor_flow::send_step(a, cancel_command, 0xFF, nullptr, 0, nullptr);
    zor_exec_result_t r{};
    zor_param_t p = zor_flow::param_inline(kSpiPowerTag, 4, 0);
    zor_command_t c{0x8004, 0, &p, sizeof p, nullptr, 0};
    ree_cmd_handler(a, &c, &r);
    // Cleared by hand because the command above was built here and not sent through
    // ree_switch_tee_spi_power_state, which normally keeps the flag.
    a->tee_spi_powered = 0;
    if (cancel_command) {
        REE_LOG(4, kTag, "ree_workflow_end");
        REE_LOG(4, kTag, "entered");
        // The remainder keeps the index inside the table whatever current_workflow holds.
        zor_command_t end{zor_workflow_end_commands[a->current_workflow % ZOR_WORKFLOW_COUNT], 0, nullptr, 0,
                          nullptr, 0};
        // Straight to the capture task: the handler would power the bus up again.
        if (ree_execute_capture_task(a, &end, nullptr) == ZOR_OK) a->current_workflow = ZOR_WORKFLOW_NONE;
        a->tee_spi_powered = 0;
        a->sensor_power_mode = 0;
        notify(a, 1027, nullptr, 0);
    } else if (end_workflow) {
        end_running(a);
    }
    // Set only after the commands above, because ree_cmd_handler refuses everything once it is
    // set. If a finger wait is still using the device, ree_uninit_hw puts off the close.
    a->hw_unavailable = 1;
    if (a->io) ree_uninit_hw(a);
}
