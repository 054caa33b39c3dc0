// Fuzz target for the framed-message reader: the input is the byte stream a peer sends. Frames
// are read one after the other into one reused record, as a firewall connection does, once with
// the agent's profile and once with the device-management service's profile, whose resumable
// reader is fed in pieces whose sizes the input's first byte picks.
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_user_msg.h"
#include "common/runtime/qrv_user_msg_mdm.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Source {
    const uint8_t* data;
    size_t left;
    size_t step = SIZE_MAX;  // most bytes one read hands out
};

int ReadN(void* ctx, void* buffer, int n)
{
    auto* src = static_cast<Source*>(ctx);
    if (n < 1)
        return 0;
    size_t take = src->left < static_cast<size_t>(n) ? src->left : static_cast<size_t>(n);
    if (take > src->step)
        take = src->step;
    if (take)
        memcpy(buffer, src->data, take);
    src->data += take;
    src->left -= take;
    return static_cast<int>(take);
}

// What a dispatcher reads of a received message.
void Touch(qrv_user_msg* msg)
{
    (void)qrv_user_msg_get_id(msg);
    if (qrv_obj* params = qrv_user_msg_get_parameters_obj(msg)) {
        qrv_obj_iter* it = qrv_obj_iter_construct(params);
        const char* key;
        qrv_obj* child;
        while (it && qrv_obj_iter_next(it, &key, &child) == 0)
            (void)qrv_obj_get_value(child);
        if (it)
            qrv_obj_iter_destruct(it);
    }
    if (msg->body_len && msg->body[msg->body_len] != '\0')
        abort();
}

void FuzzMdm(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    qrv_alloc_stats stats{};
    qrv_user_msg* msg = qrv_mdm_msg_construct(&stats);
    if (!msg)
        return;
    Source src{data + 1, size - 1, static_cast<size_t>(data[0] % 64) + 1};
    // Small caps keep a fuzzed length from asking for gigabytes.
    qrv_user_msg_set_read_limit(msg, 1 << 20);
    for (int calls = 0, frames = 0; calls < 100000 && frames < 16; ++calls) {
        int complete = 0, count = 0;
        int rc = qrv_user_msg_recv_from(msg, ReadN, &src, &complete, &count);
        if (rc != 0) {
            qrv_user_msg_reset(msg);
            if (src.left == 0)
                break;
            continue;
        }
        if (complete) {
            Touch(msg);
            qrv_user_msg_reset(msg);
            ++frames;
        } else if (count == 0) {
            break;  // the input ran out part way
        }
    }
    qrv_user_msg_destruct(msg);
    if (stats.m_allocated != stats.m_freed)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;  // refusals are expected; keep the log file out of it
    FuzzMdm(data, size);
    qrv_alloc_stats stats{};
    qrv_user_msg* msg = qrv_user_msg_construct(&stats);
    if (!msg)
        return 0;
    Source src{data, size};
    for (int frames = 0; frames < 16; ++frames) {
        if (qrv_user_msg_read_from(msg, ReadN, &src) != 0)
            break;
        Touch(msg);
        qrv_user_msg_reset(msg);
    }
    qrv_user_msg_destruct(msg);
    if (stats.m_allocated != stats.m_freed)
        abort();
    return 0;
}
