#pragma once
// The group-query requests of the firewalls, called by the firewall link's dispatcher on the
// connection threads: set group_query (create or refresh a query), clear group_query (stop
// queries), get group (a query's groups_info overview), get group_users (one group's member
// XML), get ldap_search (a one-off search through the agent), and the shut-down of all queries.
//
// Replies of get group and get group_users point into the query's composed result; the hold
// they return keeps that result (and the query) alive until the dispatcher has sent the reply
// and hands the hold back. No lock is held while a reply is sent.
#include "KaService/GroupMapping/GroupQueries.h"

#include <cstdint>

struct qrv_user_msg;
struct qrv_alloc_stats;
struct GroupReplyHold;
namespace kestrin {
class Event;
}

// set group_query. 0, or -1 when the request is refused (logged; no reply).
int KaGroupQueryHandle(CGroupQueries* gq, qrv_alloc_stats* stats, qrv_user_msg* request, int thread);
// clear group_query. 0, or -1 when the request lacks its parameters.
int KaGroupQueryClear(CGroupQueries* gq, qrv_user_msg* request, int thread);
// get group and get group_users: fill the reply (status 1 with the texts, or 0 with an
// "error"); the hold (null when nothing is held) goes back to KaGroupQueryReleaseHold after
// the reply was sent.
GroupReplyHold* KaGroupQueryGetGroup(CGroupQueries* gq, qrv_alloc_stats* stats, qrv_user_msg* request,
                                     qrv_user_msg* reply, int thread);
GroupReplyHold* KaGroupQueryGetUsers(CGroupQueries* gq, qrv_alloc_stats* stats, qrv_user_msg* request,
                                     qrv_user_msg* reply, int thread);
void KaGroupQueryReleaseHold(GroupReplyHold* hold);
// get ldap_search: 0 when the reply is ready to send; -1 when no reply could be made. The
// connect, bind and search end at the search's time limit, or once stop (the firewall
// connection's stop event, or null) is set.
int KaLdapProxySearch(qrv_alloc_stats* stats, qrv_user_msg* request, qrv_user_msg* reply, int thread,
                      const kestrin::Event* stop = nullptr);
// Stops every query of the agent's group queries and waits for them.
void KaGroupQueryStopAll();

// The request keys' number reading: base 10, or base 0 (0x hexadecimal, 0 octal) when asked.
uint32_t KaGroupQueryNumber(const char* text, uint32_t dflt, int base = 10);
