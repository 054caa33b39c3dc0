/*
 * Defines the link's posting pointer, null until the link stores itself.
 */
#include "KaService/DevLink/DevLinkApi.h"

std::atomic<CDevLinkPost*> g_pDevLinkPost{nullptr};
