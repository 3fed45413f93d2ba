// Command wrappers of groups 3 (hardware authentication), 6 (debug images),
// 8 (navigation) and 11 (bio). Replies are copied out on result 0 only, and
// every count or length the application reports is checked first.
#include <algorithm>

#include "tee_internal.h"
#include "zel_tee.h"

using namespace zel;

namespace {

constexpr uint32_t kMaxFingerIds = ZEL_FINGER_IDS_MAX;  // the limit must stay below this
constexpr uint32_t kChunkBuffer = ZEL_CHUNK_MAX + 16;

// Runs one command in the shared command buffer under the TEE lock: fill
// writes the request, read takes the reply on result 0.
template <typename Fill, typename Read>
int32_t locked_command(zel_tee_t* tee, uint32_t group, uint32_t command, Fill fill, Read read) {
    if (!tee_usable(tee)) return ZEL_ERROR_PARAMETER;
    Lock lock(&tee->lock);
    uint8_t* m = cmd_data(tee);
    put_header(m, group, command);
    fill(m);
    int32_t result = cmd_transfer(tee);
    if (result == 0) result = read(m);
    return result;
}

// The same for the wrappers whose caller serialises the buffer.
template <typename Fill, typename Read>
int32_t unlocked_command(zel_tee_t* tee, uint32_t group, uint32_t command, Fill fill, Read read) {
    if (!tee_usable(tee)) return ZEL_ERROR_PARAMETER;
    uint8_t* m = cmd_data(tee);
    put_header(m, group, command);
    fill(m);
    int32_t result = cmd_transfer(tee);
    if (result == 0) result = read(m);
    return result;
}

const auto kNoFill = [](uint8_t*) {};
const auto kNoRead = [](const uint8_t*) { return 0; };

}  // namespace

// ---- group 3

extern "C" int32_t zel_tee_set_auth_challenge(zel_tee_t* tee, uint64_t challenge) {
    LOGD("%s", __func__);
    return unlocked_command(tee, 3, 1, [&](uint8_t* m) { put_u64(m, 8, challenge); }, kNoRead);
}

extern "C" int32_t zel_tee_get_enrol_challenge(zel_tee_t* tee, uint64_t* challenge) {
    LOGD("%s", __func__);
    return unlocked_command(tee, 3, 2, kNoFill, [&](const uint8_t* m) {
        if (challenge) *challenge = get_u64(m, 8);
        return 0;
    });
}

extern "C" int32_t zel_tee_authorize_enrol(zel_tee_t* tee, const uint8_t* token, uint32_t length) {
    LOGD("%s", __func__);
    uint32_t size = 0;
    if (!tee || (!token && length) || !add_u32(length, 12, &size)) return ZEL_ERROR_PARAMETER;
    OwnBuffer buf(tee, size);
    if (!buf.ok()) return ZEL_ERROR_MEMORY;
    uint8_t* m = buf.data();
    put_header(m, 3, 3);
    put_u32(m, 8, length);
    if (length) memcpy(m + 12, token, length);
    return zel_tac_transfer(tee->tac, buf.get());
}

extern "C" int32_t zel_tee_get_auth_result(zel_tee_t* tee, uint8_t* out, uint32_t length) {
    LOGD("%s", __func__);
    uint32_t size = 0;
    if (!tee || (!out && length) || !add_u32(length, 12, &size)) return ZEL_ERROR_PARAMETER;
    OwnBuffer buf(tee, size);
    if (!buf.ok()) return ZEL_ERROR_MEMORY;
    uint8_t* m = buf.data();
    put_header(m, 3, 4);
    put_u32(m, 8, length);
    const int32_t result = zel_tac_transfer(tee->tac, buf.get());
    if (result == 0 && length) memcpy(out, m + 12, length);
    return result;
}

extern "C" int32_t zel_tee_set_token_validation_enable(zel_tee_t* tee, uint8_t enable) {
    LOGD("%s", __func__);
    return unlocked_command(tee, 3, 6, [&](uint8_t* m) { m[8] = enable; }, kNoRead);
}

// ---- group 6

extern "C" int32_t zel_tee_debug_retrieve(zel_tee_t* tee, uint32_t kind, uint8_t* out, uint32_t size) {
    LOGD("%s", __func__);
    if (!tee || (!out && size) || size > ZEL_TRANSFER_SIZE_CAP) return ZEL_ERROR_PARAMETER;
    OwnBuffer buf(tee, std::min(size + 16, kChunkBuffer));
    if (!buf.ok()) return ZEL_ERROR_MEMORY;
    uint8_t* m = buf.data();
    uint32_t remaining = size;
    uint32_t pos = 0;
    do {
        const uint32_t chunk = std::min(remaining, ZEL_CHUNK_MAX);
        put_header(m, 6, 1);
        put_u32(m, 8, chunk);
        put_u32(m, 12, kind);
        const int32_t result = zel_tac_transfer(tee->tac, buf.get());
        if (result < 0) {
            LOGE("%s: Failed to get %u bytes of data: Result: %d", __func__, chunk, result);
            return result;
        }
        if (static_cast<uint32_t>(result) != remaining - chunk) {
            LOGE("%s: REE and TEE out of sync (%u vs %d): Abort transfer ", __func__, remaining - chunk, result);
            return ZEL_ERROR_STATE;
        }
        if (chunk) memcpy(out + pos, m + 16, chunk);
        pos += chunk;
        remaining = static_cast<uint32_t>(result);
    } while (remaining > 0);
    return 0;
}

extern "C" int32_t zel_tee_debug_inject(zel_tee_t* tee, uint32_t kind, const uint8_t* data, uint32_t size) {
    LOGD("%s", __func__);
    if (!tee || (!data && size) || size > ZEL_TRANSFER_SIZE_CAP) return ZEL_ERROR_PARAMETER;
    int32_t result = locked_command(
            tee, 6, 4,
            [&](uint8_t* m) {
                put_u32(m, 8, size);
                put_u32(m, 12, kind);
            },
            kNoRead);
    if (result < 0) {
        LOGE("%s - Failed to set blob size to TEE - Result: %d", __func__, result);
        return result;
    }
    OwnBuffer buf(tee, std::min(size + 16, kChunkBuffer));
    if (!buf.ok()) return ZEL_ERROR_MEMORY;
    uint8_t* m = buf.data();
    uint32_t remaining = size;
    uint32_t pos = 0;
    do {
        const uint32_t chunk = std::min(remaining, ZEL_CHUNK_MAX);
        put_header(m, 6, 3);
        put_u32(m, 8, chunk);
        if (chunk) memcpy(m + 16, data + pos, chunk);
        result = zel_tac_transfer(tee->tac, buf.get());
        if (result < 0) {
            LOGE("%s - Failed to inject %u bytes of data - Result: %d", __func__, chunk, result);
            return result;
        }
        if (static_cast<uint32_t>(result) != remaining - chunk) {
            LOGE("%s - REE and TEE out of sync (%u vs %d) - Abort transfer ", __func__, remaining - chunk, result);
            return ZEL_ERROR_STATE;
        }
        pos += chunk;
        remaining = static_cast<uint32_t>(result);
    } while (remaining > 0);
    return 0;
}

extern "C" int32_t zel_tee_debug_get_retrieve_size(zel_tee_t* tee, uint32_t kind, uint32_t* size) {
    LOGD("%s", __func__);
    return locked_command(
            tee, 6, 5,
            [&](uint8_t* m) {
                put_u32(m, 8, 0);
                put_u32(m, 12, kind);
            },
            [&](const uint8_t* m) {
                const uint32_t reported = get_u32(m, 8);
                if (reported > ZEL_TRANSFER_SIZE_CAP) {
                    LOGE("%s: size %u above the limit", "zel_tee_debug_get_retrieve_size", reported);
                    return ZEL_ERROR_PARAMETER;
                }
                if (size) *size = reported;
                return 0;
            });
}

extern "C" int32_t zel_tee_get_enhanced_image_size(zel_tee_t* tee, int16_t* width, int16_t* height) {
    LOGD("%s", __func__);
    return locked_command(
            tee, 6, 5,
            [](uint8_t* m) {
                put_u32(m, 8, 0);
                put_u32(m, 12, 2);
            },
            [&](const uint8_t* m) {
                if (width) *width = get_i16(m, 8);
                if (height) *height = get_i16(m, 10);
                return 0;
            });
}

extern "C" int32_t zel_tee_debug_disable_check_pixels(zel_tee_t* tee) {
    LOGD("%s", __func__);
    return locked_command(tee, 6, 6, [](uint8_t* m) { put_u64(m, 8, 0); }, kNoRead);
}

// ---- group 8

extern "C" int32_t zel_tee_nav_init(zel_tee_t* tee) {
    LOGD("%s", __func__);
    return unlocked_command(tee, 8, 1, kNoFill, kNoRead);
}

extern "C" int32_t zel_tee_nav_exit(zel_tee_t* tee) {
    LOGD("%s", __func__);
    return unlocked_command(tee, 8, 2, kNoFill, kNoRead);
}

extern "C" int32_t zel_tee_nav_poll_data(zel_tee_t* tee, zel_nav_data_t* data) {
    LOGD("%s", __func__);
    return unlocked_command(tee, 8, 3, kNoFill, [&](const uint8_t* m) {
        if (data)
            for (int i = 0; i < 4; ++i) data->words[i] = get_u32(m, 8 + 4 * static_cast<size_t>(i));
        return 0;
    });
}

extern "C" int32_t zel_tee_nav_set_config(zel_tee_t* tee, const zel_nav_config_t* config) {
    LOGD("%s", __func__);
    if (!config) return ZEL_ERROR_PARAMETER;
    return unlocked_command(tee, 8, 4, [&](uint8_t* m) { memcpy(m + 8, config->bytes, sizeof config->bytes); },
                            kNoRead);
}

extern "C" int32_t zel_tee_nav_get_config(zel_tee_t* tee, zel_nav_config_t* config) {
    LOGD("%s", __func__);
    return unlocked_command(tee, 8, 5, kNoFill, [&](const uint8_t* m) {
        if (config) memcpy(config->bytes, m + 8, sizeof config->bytes);
        return 0;
    });
}

extern "C" int32_t zel_tee_nav_get_debug_buffer_size(zel_tee_t* tee, uint32_t* size) {
    LOGD("%s", __func__);
    return unlocked_command(tee, 8, 6, kNoFill, [&](const uint8_t* m) {
        const uint32_t reported = get_u32(m, 8);
        if (reported > ZEL_TRANSFER_SIZE_CAP) return ZEL_ERROR_PARAMETER;
        if (size) *size = reported;
        return 0;
    });
}

extern "C" int32_t zel_tee_nav_get_debug_buffer(zel_tee_t* tee, uint8_t* out, uint32_t* length) {
    LOGD("%s", __func__);
    uint32_t size = 0;
    if (!tee || !length || (!out && *length) || !add_u32(*length, 12, &size)) return ZEL_ERROR_PARAMETER;
    OwnBuffer buf(tee, size);
    if (!buf.ok()) {
        LOGE("%s: failed to allocate error buffer ret %d", __func__, ZEL_ERROR_MEMORY);
        return ZEL_ERROR_MEMORY;
    }
    uint8_t* m = buf.data();
    memset(m, 0, size);
    put_header(m, 8, 7);
    put_u32(m, 8, *length);
    const int32_t result = zel_tac_transfer(tee->tac, buf.get());
    if (result != 0) return result;
    const uint32_t reported = get_u32(m, 8);
    if (reported > *length) {
        LOGE("%s: reported length %u above %u", __func__, reported, *length);
        *length = 0;
        return ZEL_ERROR_PARAMETER;
    }
    if (reported) memcpy(out, m + 12, reported);
    *length = reported;
    return 0;
}

// ---- group 11

extern "C" zel_tee_t* zel_tee_bio_init(zel_tee_t* tee) {
    LOGD("%s", __func__);
    const int32_t result = locked_command(tee, 11, 0, kNoFill, kNoRead);
    return result < 0 ? nullptr : tee;
}

extern "C" int32_t zel_tee_begin_enrol(zel_tee_t* tee) {
    LOGD("%s", __func__);
    return locked_command(tee, 11, 1, kNoFill, kNoRead);
}

extern "C" int32_t zel_tee_enrol(zel_tee_t* tee, uint32_t* remaining) {
    LOGD("%s", __func__);
    if (!tee_usable(tee)) return ZEL_ERROR_PARAMETER;
    Lock lock(&tee->lock);
    uint8_t* m = cmd_data(tee);
    put_header(m, 11, 2);
    const int32_t result = cmd_transfer(tee);
    if (result >= 0) {
        const uint32_t left = get_u32(m, 8);
        if (remaining) *remaining = left;
        LOGD("%s: %s remains:%d", __func__, zel_error_str(result), static_cast<int>(left));
    }
    return result;
}

extern "C" int32_t zel_tee_end_enrol(zel_tee_t* tee, uint32_t* finger_id) {
    LOGD("%s", __func__);
    return locked_command(tee, 11, 3, kNoFill, [&](const uint8_t* m) {
        if (finger_id) *finger_id = get_u32(m, 8);
        return 0;
    });
}

extern "C" int32_t zel_tee_identify_image_status(zel_tee_t* tee, uint32_t* id, zel_identify_details_t* details) {
    LOGD("%s", __func__);
    return locked_command(tee, 11, 4, kNoFill, [&](const uint8_t* m) {
        zel_identify_details_t d;
        memcpy(&d, m + 12, sizeof d);
        if (id) *id = get_u32(m, 8);
        LOGD("%s: coverage: %d, quality: %d, score: %d", "zel_tee_identify_image_status", static_cast<int>(d.coverage),
             static_cast<int>(d.quality), static_cast<int>(d.score));
        if (d.spoof == 2) LOGD("%s, rejected, as it is a spoof", "zel_tee_identify_image_status");
        if (details) *details = d;
        return 0;
    });
}

extern "C" int32_t zel_tee_identify(zel_tee_t* tee, uint32_t* id) {
    return zel_tee_identify_image_status(tee, id, nullptr);
}

extern "C" int32_t zel_tee_update_template(zel_tee_t* tee, uint32_t* updated) {
    LOGD("%s", __func__);
    return locked_command(tee, 11, 5, kNoFill, [&](const uint8_t* m) {
        if (updated) *updated = get_u32(m, 8);
        return 0;
    });
}

extern "C" int32_t zel_tee_load_empty_db(zel_tee_t* tee) {
    LOGD("%s", __func__);
    return locked_command(tee, 11, 7, kNoFill, kNoRead);
}

extern "C" int32_t zel_tee_get_finger_ids(zel_tee_t* tee, uint32_t* count, uint32_t* ids) {
    LOGD("%s", __func__);
    if (!tee_usable(tee) || !count || (!ids && *count)) return ZEL_ERROR_PARAMETER;
    const uint32_t capacity = *count;
    const uint32_t limit = tee->max_number_of_templates;
    if (limit < capacity || limit >= kMaxFingerIds) return ZEL_ERROR_PARAMETER;
    return locked_command(
            tee, 11, 8, [&](uint8_t* m) { put_u32(m, 8, capacity); },
            [&](const uint8_t* m) {
                const uint32_t reported = get_u32(m, 8);
                if (reported > capacity) {
                    LOGE("%s Not enough room for templates %u of %u", "zel_tee_get_finger_ids", reported, capacity);
                    return ZEL_ERROR_PARAMETER;
                }
                *count = reported;
                if (reported) memcpy(ids, m + 12, reported * sizeof(uint32_t));
                return 0;
            });
}

extern "C" int32_t zel_tee_delete_template(zel_tee_t* tee, uint32_t finger_id) {
    LOGD("%s", __func__);
    return locked_command(tee, 11, 9, [&](uint8_t* m) { put_u32(m, 8, finger_id); }, kNoRead);
}

extern "C" int32_t zel_tee_set_gid(zel_tee_t* tee, uint32_t gid) {
    LOGD("%s", __func__);
    return locked_command(tee, 11, 10, [&](uint8_t* m) { put_u32(m, 8, gid); }, kNoRead);
}

extern "C" int32_t zel_tee_get_template_db_id(zel_tee_t* tee, uint64_t* id) {
    LOGD("%s", __func__);
    return locked_command(tee, 11, 11, kNoFill, [&](const uint8_t* m) {
        if (id) *id = get_u64(m, 16);
        return 0;
    });
}

extern "C" int32_t zel_tee_get_identify_statistics(zel_tee_t* tee, zel_identify_statistics_t* statistics) {
    LOGD("%s", __func__);
    return locked_command(tee, 11, 18, kNoFill, [&](const uint8_t* m) {
        if (statistics)
            for (int i = 0; i < 5; ++i) statistics->values[i] = get_u32(m, 12 + 4 * static_cast<size_t>(i));
        return 0;
    });
}

extern "C" int32_t zel_tee_load_instance_data(zel_tee_t* tee) {
    LOGD("%s", __func__);
    return locked_command(tee, 11, 19, kNoFill, kNoRead);
}
