// Factory ("inline") tests of the sensor: sequences of application test ids
// run one by one on the task thread while the caller waits, and the finger-on
// image test over the acquisition commands.
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "ree_flow_common.h"
#include "ree_platform_android.h"

using namespace zor_flow;

namespace {

constexpr char kTag[] = "REE_INLINE";
constexpr uint32_t kInlineStart = 80, kInlineStep = 81, kInlineEnd = 95;
constexpr uint32_t kInlineEvent = 0xF0;
constexpr uint32_t kAcqStep = 65, kAcqStore = 8;
constexpr uint32_t kTestDataTag = 0x54535252;
constexpr int32_t kWaitForFinger = -97;
constexpr uint32_t kEndTest = 699;
constexpr uint32_t kDieLimit = 300;

float rdf(const uint8_t* p) {
    float v;
    memcpy(&v, p, 4);
    return v;
}

// The caller's output holds the result word only when it has room for it.
bool has_word(const uint8_t* out, const uint32_t* length) { return out && length && *length >= 4; }

void set_word(uint8_t* out, const uint32_t* length, uint32_t word) {
    if (has_word(out, length)) memcpy(out, &word, 4);
}

uint32_t get_word(const uint8_t* out, const uint32_t* length) { return has_word(out, length) ? rd32(out) : 0; }

// Posts the semaphore that queue_and_wait blocks on. Each test run must end here once its output
// is written, because the waiter may release the buffer and queue the next test as soon as it
// wakes.
void signal(ree_zor_agent_t* a) {
    if (a->inline_semaphore) ree_semaphore_post(a->inline_semaphore);
}

// True for the tests whose last_result becomes the caller's word. 611, 612 and 615 are left out
// because chain_next passes them on; the word comes from 613 or 616.
bool result_word_rule(uint32_t id) {
    return (id >= 600 && id <= 610) || (id >= 613 && id <= 617 && id != 615);
}

// Follows a test with its next part: 611 leads to 612 and 613, 615 to 616. 0 ends the chain, so a
// caller queues only 611 or 615.
uint32_t chain_next(uint32_t id) {
    switch (id) {
        case 611: return 612;
        case 612: return 613;
        case 615: return 616;
        default: return 0;
    }
}

zor_ec inline_start(ree_zor_agent_t* a) {
    REE_LOG(4, kTag, "entered");
    const uint32_t block[4] = {6171, 0, 1, 1};
    const zor_param_t params[2] = {param_ptr(0x20040101, 16, block), param_inline(0x48040102, 4, 0)};
    ree_io_set_spi_clock(a->io, 1);
    zor_ec ec = a->helper->fntbl->send_message(a->helper, kInlineStart, 0, params, 2, nullptr);
    ree_io_set_spi_clock(a->io, 0);
    return ec;
}

// The tagged test item of the pending reply, walked within its length.
const uint8_t* find_test_data(ree_zor_agent_t* a, uint32_t* item_length) {
    uint32_t length = 0, count = 0;
    const uint8_t* p = a->helper->fntbl->refer_pending_response(a->helper, &length, &count);
    uint32_t pos = 0;
    // Each item is a tag, a length and that many bytes. pos never passes length, so length - pos
    // can't wrap. With length 40 and a first item of 12 bytes, pos becomes 20, and the second item
    // may hold at most 12.
    for (uint32_t i = 0; p && i < count && length - pos >= 8; ++i) {
        const uint32_t tag = rd32(p + pos), n = rd32(p + pos + 4);
        if (n > length - pos - 8) break;
        if (tag == kTestDataTag) {
            *item_length = n;
            return p + pos + 8;
        }
        pos += 8 + n;
    }
    return nullptr;
}

void log_test_data(uint32_t id, const uint8_t* data, uint32_t n) {
    // Short items are padded with zeros, so each field below can be read at its fixed offset. The
    // furthest, v + 16 for test 610, ends exactly at byte 20.
    uint8_t v[20] = {};
    memcpy(v, data, n < sizeof v ? n : sizeof v);
    switch (id) {
        case 604: REE_LOG(4, kTag, "FP_INLINE_6XX_DARK_PXL_TEST fail_count = %d", rd32(v)); break;
        case 605: REE_LOG(4, kTag, "FP_INLINE_6XX_WHITE_PXL_TEST fail_count = %d", rd32(v)); break;
        case 606: REE_LOG(4, kTag, "FP_INLINE_6XX_DEFECT_PXL_TEST fail_count = %d", rd32(v)); break;
        case 607:
            REE_LOG(4, kTag, "FP_INLINE_6XX_IMG_CALIBRATION gain = %d", rd32(v));
            REE_LOG(4, kTag, "FP_INLINE_6XX_IMG_CALIBRATION dsm_ofs_scn = %d", rd32(v + 4));
            REE_LOG(4, kTag, "FP_INLINE_6XX_IMG_CALIBRATION dsm_ofs_vdm = %d", rd32(v + 8));
            REE_LOG(4, kTag, "FP_INLINE_6XX_IMG_CALIBRATION ssm_ofs_scn = %d", rd32(v + 12));
            break;
        case 608:
            REE_LOG(4, kTag, "FP_INLINE_6XX_UPDATE_BACKGROUND_IMG noise_background = %.2f",
                    static_cast<double>(rdf(v)));
            break;
        case 610:
            REE_LOG(4, kTag, "FP_INLINE_6XX_DYNAMIC_RANGE rv_snr = %.3f", static_cast<double>(rdf(v)));
            REE_LOG(4, kTag, "FP_INLINE_6XX_DYNAMIC_RANGE rv_signal = %d", rd32(v + 12));
            REE_LOG(4, kTag, "FP_INLINE_6XX_DYNAMIC_RANGE rv_signal16 = %d", rd32(v + 16));
            REE_LOG(4, kTag, "FP_INLINE_6XX_DYNAMIC_RANGE noise_background = %.2f", static_cast<double>(rdf(v + 4)));
            REE_LOG(4, kTag, "FP_INLINE_6XX_DYNAMIC_RANGE dr_uniformity = %d", rd32(v + 8));
            break;
        case 614:
            REE_LOG(4, kTag, "FP_INLINE_6XX_GET_UID uid=%02X%02X%02X%02X%02X%02X%02X%02X%02X", v[0], v[1], v[2],
                    v[3], v[4], v[5], v[6], v[7], v[8]);
            break;
        default:
            break;
    }
}

bool has_logged_data(uint32_t id) { return (id >= 604 && id <= 610) || id == 614; }

// The test data of the reply after the result word: the smaller of the room
// behind the word and the item.
void copy_test_data(ree_zor_agent_t* a, uint32_t echoed) {
    uint32_t n = 0;
    const uint8_t* data = find_test_data(a, &n);
    if (!data || !has_logged_data(echoed)) return;
    log_test_data(echoed, data, n);
    if (!has_word(a->inline_out, a->inline_out_length)) return;
    // has_word has shown the length to be at least 4, so this can't wrap. A length of 16 leaves 12
    // bytes, so a 20-byte item is cut to its first 12; a length of 4 copies nothing.
    const uint32_t room = *a->inline_out_length - 4;
    memcpy(a->inline_out + 4, data, n < room ? n : room);
}

// The step's send, the "after" actions and the chain. Returns the step result.
zor_ec run_test(ree_zor_agent_t* a, uint32_t id) {
    // One pass for a plain test, more for a chain: 611 runs 612 and then 613 before returning,
    // with the caller woken once.
    for (;;) {
        const uint32_t payload[4] = {id, 0, 0, 0};
        // Of the reply, byte 8 holds the test id echoed back, byte 12 the last result and byte 20
        // a flag for test data. The zeros stand for anything the send doesn't fill.
        uint8_t reply[24] = {};
        zor_ec ec = a->helper->fntbl->send_message_ex(a->helper, kInlineStep, kInlineEvent, nullptr, 0, payload,
                                                      sizeof payload, reply);
        const int32_t last = static_cast<int32_t>(rd32(reply + 12));
        REE_LOG(3, kTag, "Command Done, test_id %d, zor_ec 0x%02X, last_result %d", static_cast<int>(id), ec, last);
        if (ec != ZOR_OK) return ec;
        // Without an output buffer the run stops here, so neither the chain, the reset nor the
        // word follows.
        if (!a->inline_out) return ZOR_OK;
        const uint32_t next = chain_next(id);
        if (next) {
            // The wait's own result isn't used; the next test of the chain runs either way.
            if (last == kWaitForFinger) ree_io_is_interrupt_triggered(a->io, 0, 500, 60000, nullptr);
            id = next;
            continue;
        }
        // These three end with a device reset, and its result becomes the step's result; 601 and
        // 603 also had one before the test.
        if (id == 600 || id == 601 || id == 603) ec = ree_io_device_reset(a->io);
        if (result_word_rule(id)) set_word(a->inline_out, a->inline_out_length, last != 0 ? 1u : 0u);
        if (rd32(reply + 20)) copy_test_data(a, rd32(reply + 8));
        return ec;
    }
}

// What a queued test reads; written once the task thread's token is held,
// so never while an earlier task still runs.
struct TaskInput {
    ree_zor_agent_t* a;
    uint32_t id;
    uint8_t* out;
    uint32_t* out_length;
    // 1 sends the image verdict as an event; 0 writes it to out and posts the semaphore.
    uint8_t callback;
    uint32_t cid;
};

// Copies a request from the caller's stack into the agent, where the task finds it. Only the
// pointers to the output are copied, so the buffer must outlive the task that writes it.
void prepare(void* p) {
    const auto* in = static_cast<const TaskInput*>(p);
    in->a->inline_test_id = in->id;
    in->a->inline_out = in->out;
    in->a->inline_out_length = in->out_length;
    in->a->image_test_callback = in->callback;
    in->a->image_test_cid = in->cid;
}

zor_ec step_task(void* agent) { return ree_inline_test_proc_execute(static_cast<ree_zor_agent_t*>(agent)); }

// Runs one test on the task thread and blocks until it signals. ZOR_OK means that the test was
// run, not that it passed; the verdict is the word in out. If the task can't be queued, nothing
// would post the semaphore, so the word is set to 1 and the wait is skipped.
zor_ec queue_and_wait(ree_zor_agent_t* a, uint32_t id, uint8_t* out, uint32_t* out_length) {
    TaskInput input{a, id, out, out_length, 0, 0};
    if (thread_manager_run_task_prepared(step_task, a, TASK_PROCESS, prepare, &input) != ZOR_OK) {
        REE_LOG(6, kTag, "test %d could not be queued", static_cast<int>(id));
        set_word(out, out_length, 1);
        return ZOR_FAILED;
    }
    ree_semaphore_wait(a->inline_semaphore, -1);
    return ZOR_OK;
}

zor_ec run_sequence(ree_zor_agent_t* a, const uint32_t* ids, uint32_t count, uint8_t* out, uint32_t* out_length) {
    REE_LOG(4, kTag, "entered");
    return ree_inline_test_handler(a, ids, count, out, out_length);
}

void stop_image_test(uint32_t* word, uint32_t value) {
    *word = value;
    thread_manager_set_wait_inline_command_start_time(REE_GET_TIME());
}

// 0 and values such as 7 to 15 are in neither list, so image_loop goes on waiting for them.
bool passing_condition(uint32_t c) { return c == 5 || (c >= 16 && c <= 22); }
bool failing_condition(uint32_t c) { return (c >= 1 && c <= 4) || c == 6; }

// The finger-on loop of the image test; the verdict word.
uint32_t image_loop(ree_zor_agent_t* a) {
    uint32_t word = 1;
    for (;;) {
        zor_exec_result_t r{};
        zor_ec ec = send_step(a, kAcqStep, kStepCapture, nullptr, 0, &r);
        const uint32_t ftc = u32_at(r, kOffCapture), condition = u32_at(r, kOffCondition);
        REE_LOG(3, kTag, "zor_ec: 0x%02X, ftc: %d, finger_condition: %d", ec, static_cast<int>(ftc),
                static_cast<int>(condition));
        if (ec != ZOR_OK) {
            REE_LOG(6, kTag, "Failed to execute finger on command [0x%02X]", ec);
            stop_image_test(&word, 1);
            return word;
        }
        if (ftc == kFtcDone || ftc == kFtcSkip) {
            // Captures repeat until one gives a verdict. Done with condition 18 passes with 0,
            // skip with condition 1 fails with 1, and condition 0 waits for the next interrupt.
            if (passing_condition(condition) || failing_condition(condition)) {
                const bool pass = passing_condition(condition);
                REE_LOG(3, kTag, pass ? "finger_condition [%d], PASS" : "finger_condition [%d], FAIL",
                        static_cast<int>(condition));
                stop_image_test(&word, pass ? 0 : 1);
                zor_exec_result_t store{};
                send_step(a, kAcqStep, kAcqStore, nullptr, 0, &store);
                return word;
            }
        } else {
            word = 1;
        }
        REE_LOG(3, kTag, "start wait trigger!");
        ec = ree_evt_wait_interrupt(a);
        if (ec != ZOR_OK) {
            REE_LOG(6, kTag, "Failed to wait finger on [0x%02X]", ec);
            stop_image_test(&word, 1);
            return word;
        }
    }
}

zor_ec image_task(void* agent) { return ree_inline_image_test_proc_excute(static_cast<ree_zor_agent_t*>(agent)); }

}  // namespace

// Task-thread side of one test. The inline workflow is opened on first use and stays open between
// tests, so a sequence starts it once; test 699 closes it. Another workflow still open is ended
// first. The verdict goes to the caller through inline_out, and the semaphore is posted on a
// failed start as well as at the end.
extern "C" zor_ec ree_inline_test_proc_execute(ree_zor_agent_t* a) {
    if (!a) return ZOR_INVALID_ARG;
    const uint32_t id = a->inline_test_id;
    REE_LOG(4, kTag, "entered, test_id %d", static_cast<int>(id));
    if (a->current_workflow != ZOR_WORKFLOW_INLINE && a->current_workflow != ZOR_WORKFLOW_NONE) {
        ree_workflow_end(a, a->current_workflow);
        a->current_workflow = ZOR_WORKFLOW_NONE;
    }
    if (a->current_workflow != ZOR_WORKFLOW_INLINE) {
        zor_ec ec = inline_start(a);
        if (ec != ZOR_OK) {
            // The caller is blocked in queue_and_wait, so a failed start has to leave a word and
            // signal too.
            set_word(a->inline_out, a->inline_out_length, 1);
            signal(a);
            return ec;
        }
        a->current_workflow = ZOR_WORKFLOW_INLINE;
    }
    if (id == 600) ree_init_hw(a);
    if (id == 601 || id == 603) ree_io_device_reset(a->io);
    ree_io_set_spi_clock(a->io, 1);
    zor_ec ec = run_test(a, id);
    // The end message goes out after the test has run and without regard to its result, so the
    // next test opens a new workflow.
    if (id == kEndTest) {
        a->helper->fntbl->send_message(a->helper, kInlineEnd, 0, nullptr, 0, nullptr);
        a->current_workflow = ZOR_WORKFLOW_NONE;
    }
    ree_io_set_spi_clock(a->io, 0);
    signal(a);
    return ec;
}

namespace {

// The caller holds the agent's inline mutex.
zor_ec run_handler(ree_zor_agent_t* a, const uint32_t* ids, uint32_t count, uint8_t* out, uint32_t* out_length) {
    // Made anew for each run and released after the last wait; the mutex keeps a second run from
    // replacing it meanwhile.
    if (ree_semaphore_create(&a->inline_semaphore, 0, 1) != ZOR_OK) return ZOR_FAILED;
    for (uint32_t i = 0; i < count; ++i) {
        if (queue_and_wait(a, ids[i], out, out_length) != ZOR_OK) break;
        const uint32_t word = get_word(out, out_length);
        if (word != 0) {
            REE_LOG(6, kTag, "test %d failed with result %d", static_cast<int>(ids[i]), static_cast<int>(word));
            // Closes the workflow after a failure. 699 isn't in result_word_rule, so running it
            // leaves the failed word for the caller.
            if (ids[i] != kEndTest) queue_and_wait(a, kEndTest, out, out_length);
            break;
        }
    }
    ree_semaphore_release(&a->inline_semaphore);
    return ZOR_OK;
}

}  // namespace

extern "C" zor_ec ree_inline_test_handler(ree_zor_agent_t* a, const uint32_t* ids, uint32_t count, uint8_t* out,
                                          uint32_t* out_length) {
    REE_LOG(4, kTag, "entered");
    if (!a || (count && !ids)) return ZOR_INVALID_ARG;
    // run_handler doesn't lock, so ree_inline_die_broken_test can make several runs under one
    // lock. std::mutex isn't recursive, so code that holds it must not call this function.
    std::lock_guard<std::mutex> lock(a->inline_mutex);
    return run_handler(a, ids, count, out, out_length);
}

extern "C" zor_ec ree_inline_register_test(ree_zor_agent_t* a, uint8_t* out, uint32_t* out_length) {
    static const uint32_t ids[] = {600, 601, 603, 699};
    return run_sequence(a, ids, 4, out, out_length);
}

extern "C" zor_ec ree_inline_common_dot_test(ree_zor_agent_t* a, uint8_t* out, uint32_t* out_length) {
    static const uint32_t ids[] = {600, 617, 604, 605, 606, 699};
    return run_sequence(a, ids, 6, out, out_length);
}

extern "C" zor_ec ree_inline_normal_scan_dot_test(ree_zor_agent_t* a, uint8_t* out, uint32_t* out_length) {
    static const uint32_t ids[] = {600, 617, 607, 608, 609, 699};
    return run_sequence(a, ids, 6, out, out_length);
}

extern "C" zor_ec ree_inline_snr_test_cali(ree_zor_agent_t* a, uint8_t* out, uint32_t* out_length) {
    // There is no 699 here: after a success the inline workflow stays open for
    // ree_inline_snr_test, which starts at 609 without 600.
    static const uint32_t ids[] = {600, 617, 607, 608};
    return run_sequence(a, ids, 4, out, out_length);
}

extern "C" zor_ec ree_inline_snr_test(ree_zor_agent_t* a, uint8_t* out, uint32_t* out_length) {
    static const uint32_t ids[] = {609, 610, 699};
    return run_sequence(a, ids, 3, out, out_length);
}

extern "C" zor_ec ree_inline_interrupt_test(ree_zor_agent_t* a, uint8_t* out, uint32_t* out_length) {
    static const uint32_t ids[] = {600, 611, 615, 699};
    return run_sequence(a, ids, 4, out, out_length);
}

// Adds the dark and white pixel counts and fails at 300 or more. Up to three attempts are made,
// each opened with 600 and 617 and closed with 699, and the first good one ends the loop. The lock
// covers all of them, so no other sequence comes between. The return is 1 or 0 as a verdict, not a
// result code.
extern "C" zor_ec ree_inline_die_broken_test(ree_zor_agent_t* a) {
    if (!a) return ZOR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(a->inline_mutex);
    const uint64_t start = REE_GET_TIME();
    bool failed = false;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        uint8_t word[4] = {};
        uint32_t word_length = sizeof word;
        static const uint32_t open_ids[] = {600, 617};
        run_handler(a, open_ids, 2, word, &word_length);
        uint8_t dark[16] = {}, white[16] = {};
        uint32_t dark_length = sizeof dark, white_length = sizeof white;
        const uint32_t dark_id = 604, white_id = 605;
        run_handler(a, &dark_id, 1, dark, &dark_length);
        run_handler(a, &white_id, 1, white, &white_length);
        // The count is the first item of the test data, which copy_test_data puts behind the
        // four-byte word.
        const uint32_t d = rd32(dark + 4), w = rd32(white + 4);
        // Added in 64 bits, since two 32-bit counts could wrap. 150 and 149 give 299 and pass; 150
        // and 150 give 300 and fail.
        const uint64_t sum = static_cast<uint64_t>(d) + w;
        failed = sum >= kDieLimit;
        if (failed) {
            REE_LOG(6, kTag, "die check failed d=%u w=%u, die pixel=%u ,remain try count %d ", d, w,
                    static_cast<unsigned>(sum > UINT32_MAX ? UINT32_MAX : sum), 3 - attempt);
        }
        run_handler(a, &kEndTest, 1, word, &word_length);
        if (!failed) break;
    }
    REE_GET_TIME_DIFF("diecheck broken_test", start);
    return failed ? 1 : 0;
}

// Task-thread side of the image test. It opens an acquisition with its own settings unless an
// earlier image test left one open, loops until a verdict and delivers it by event or by buffer
// and semaphore. A failed start is delivered as verdict 1, and the return stays ZOR_OK.
extern "C" zor_ec ree_inline_image_test_proc_excute(ree_zor_agent_t* a) {
    if (!a) return ZOR_INVALID_ARG;
    REE_LOG(4, kTag, "entered");
    REE_LOG(3, kTag, "check current workflow. current_workflow: %d", static_cast<int>(a->current_workflow));
    zor_ec ec = ZOR_OK;
    if (a->current_workflow != ZOR_WORKFLOW_INLINE_ACQUISITION) {
        if (a->current_workflow != ZOR_WORKFLOW_NONE) ree_workflow_end(a, a->current_workflow);
        zor_flow::AcqSettings settings;
        {
            // The account name stays "inline" until the host syncs another.
            std::lock_guard<std::mutex> lock(a->settings_mutex);
            snprintf(a->account, sizeof a->account, "%s", "inline");
            settings = zor_flow::acq_settings_locked(a);
        }
        // The test's own values go into this run's copy only: the host's
        // settings are left as they are, and a sync meanwhile is kept.
        settings.times_per_trigger = 1;
        settings.pair[0] = 1;
        settings.pair[1] = 0;
        settings.mode_value = 1;
        ec = zor_flow::acquisition_start_with(a, settings);
        REE_LOG(3, kTag, "start check finger. current_workflow: %d", static_cast<int>(a->current_workflow));
    }
    uint32_t word = 1;
    if (ec != ZOR_OK) {
        REE_LOG(6, kTag, "Failed to start workflow [0x%02X]", ec);
    } else {
        // Recorded so that the next image test finds the acquisition open and skips the start;
        // this function doesn't end it.
        a->current_workflow = ZOR_WORKFLOW_INLINE_ACQUISITION;
        word = image_loop(a);
    }
    REE_LOG(3, kTag, "test_cid: %d", static_cast<int>(a->image_test_cid));
    a->image_test_result = word;
    if (a->image_test_callback) {
        // The caller of the callback form has returned: its buffer is not
        // written, the verdict travels in the event.
        const zor_event_record_t record{a->gid, word, 255, 0, nullptr};
        notify(a, 2000, &record, sizeof record);
    } else {
        // The word goes in before the post, because the waiter may use its buffer as soon as it
        // wakes.
        set_word(a->inline_out, a->inline_out_length, word);
        if (a->image_semaphore) ree_semaphore_post(a->image_semaphore);
    }
    return ZOR_OK;
}

namespace {

// The blocking image test; cid is the inline command that asked for it.
zor_ec image_test_blocking(ree_zor_agent_t* a, uint8_t* out, uint32_t* out_length, uint32_t cid) {
    REE_LOG(4, kTag, "entered");
    if (!a) return ZOR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(a->inline_mutex);
    if (ree_semaphore_create(&a->image_semaphore, 0, 1) != ZOR_OK) return ZOR_FAILED;
    TaskInput input{a, 0, out, out_length, 0, cid};
    if (thread_manager_run_task_prepared(image_task, a, TASK_PROCESS, prepare, &input) == ZOR_OK) {
        ree_semaphore_wait(a->image_semaphore, -1);
    } else {
        REE_LOG(6, kTag, "image test could not be queued");
        set_word(out, out_length, 1);
    }
    ree_semaphore_release(&a->image_semaphore);
    return ZOR_OK;
}

}  // namespace

extern "C" zor_ec ree_inline_image_test(ree_zor_agent_t* a, uint8_t* out, uint32_t* out_length) {
    return image_test_blocking(a, out, out_length, 0);
}

extern "C" zor_ec ree_inline_image_test_callback(ree_zor_agent_t* a, uint8_t*, uint32_t*) {
    REE_LOG(4, kTag, "entered");
    if (!a) return ZOR_INVALID_ARG;
    // No output pointers are passed, so the task can't write to a buffer whose owner has returned.
    // The function takes no lock and doesn't wait for the verdict.
    TaskInput input{a, 0, nullptr, nullptr, 1, 1104};
    if (thread_manager_run_task_prepared(image_task, a, TASK_PROCESS, prepare, &input) != ZOR_OK) {
        REE_LOG(6, kTag, "image test could not be queued");
        const zor_event_record_t record{a->gid, 1, 255, 0, nullptr};
        notify(a, 2000, &record, sizeof record);
    }
    return ZOR_OK;
}

// Dispatches a factory command by the number in the first four bytes of in. The return is the
// result word from out, not a result code. Input that is missing or shorter than four bytes gives
// cid 0 and so the default branch.
extern "C" zor_ec ree_inline_invoke_cmd(ree_zor_agent_t* a, const uint8_t* in, uint32_t in_length, uint8_t* out,
                                        uint32_t* out_length) {
    if (!a) return ZOR_INVALID_ARG;
    const uint32_t cid = in && in_length >= 4 ? rd32(in) : 0;
    REE_LOG(4, kTag, "cid: %d", static_cast<int>(cid));
    if (a->hw_unavailable) {
        REE_LOG(6, kTag, "HW Unavaliable");
        set_word(out, out_length, 1);
        return 1;
    }
    a->inline_cmd.store(cid);
    switch (cid) {
        case 1100:
            REE_LOG(4, kTag, "## INLINETOOL_DIRTYDOTS_TEST ##");
            ree_inline_common_dot_test(a, out, out_length);
            break;
        case 1101:
            REE_LOG(4, kTag, "## INLINETOOL_READ_REV_TEST ##");
            set_word(out, out_length, 0);
            break;
        case 1102: {
            REE_LOG(4, kTag, "## INLINETOOL_REGISTER_RW_TEST ##");
            thread_manager_cancel_task();
            const bool locked = thread_try_lock_operation() == ZOR_OK;
            ree_init_sensor(a);
            // The lock was only tried, so it is given back only if it was obtained; the init runs
            // in both cases.
            if (locked) thread_unlock_operation();
            ree_inline_register_test(a, out, out_length);
            break;
        }
        case 1103:
            REE_LOG(4, kTag, "## INLINETOOL_CHECK_FINGER_ON ##");
            image_test_blocking(a, out, out_length, 1103);
            break;
        case 1104:
            REE_LOG(4, kTag, "## INLINETOOL_CHECK_FINGER_ON_CALLBACK ##");
            ree_inline_image_test_callback(a, out, out_length);
            break;
        default:
            REE_LOG(6, kTag, "Invalid parameter!");
            set_word(out, out_length, 0);
            break;
    }
    const uint32_t word = get_word(out, out_length);
    REE_LOG(4, kTag, "exit! zor_ec: 0x%04X, test_result: %d", 0, static_cast<int>(word));
    return word;
}
