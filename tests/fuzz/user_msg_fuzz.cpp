// Fuzz target for the framed-message reader: the input is the byte stream a peer sends. Frames
// are read one after the other into one reused record, as a firewall connection does.
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_user_msg.h"

#include <cstdlib>
#include <cstring>

namespace {

struct Source {
    const uint8_t* data;
    size_t left;
};

int ReadN(void* ctx, void* buffer, int n)
{
    auto* src = static_cast<Source*>(ctx);
    if (n < 1)
        return 0;
    size_t take = src->left < static_cast<size_t>(n) ? src->left : static_cast<size_t>(n);
    memcpy(buffer, src->data, take);
    src->data += take;
    src->left -= take;
    return static_cast<int>(take);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;  // refusals are expected; keep the log file out of it
    qrv_alloc_stats stats{};
    qrv_user_msg* msg = qrv_user_msg_construct(&stats);
    if (!msg)
        return 0;
    Source src{data, size};
    for (int frames = 0; frames < 16; ++frames) {
        if (qrv_user_msg_read_from(msg, ReadN, &src) != 0)
            break;
        // Touch what a dispatcher reads.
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
        qrv_user_msg_reset(msg);
    }
    qrv_user_msg_destruct(msg);
    if (stats.m_allocated != stats.m_freed)
        abort();
    return 0;
}
