#pragma once
// A group query's configuration for engine tests, whose texts and lists live in the object.
#include "KaService/GroupMapping/qrv_gm_query_cfg.h"

#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

namespace kestrin::test {

// A query configuration whose texts live in this object.
struct QueryCfg {
    std::deque<std::string> texts;  // push_back never moves the texts already kept
    std::vector<char*> include;
    qrv_gm_query_cfg cfg{};
    qrv_alloc_stats stats{};
    qrv_vector* includeVec = nullptr;
    qrv_hash* custom = nullptr;

    QueryCfg()
    {
        cfg.m_name = Keep("q1");
        cfg.m_bind_dn = Keep("cn=agent,dc=corp,dc=example");
        cfg.m_bind_password = Keep("secret");
        cfg.m_nested_level = 10;
        cfg.m_search_timelimit = 30;
    }
    ~QueryCfg()
    {
        if (includeVec)
            qrv_vector_destruct(includeVec);
        if (custom)
            qrv_hash_destruct(custom);
    }
    char* Keep(std::string s)
    {
        texts.push_back(std::move(s));
        return texts.back().data();
    }
    void Attr(uint32_t kind, const char* list) { cfg.m_attrs[kind] = Keep(list); }
    void Include(std::initializer_list<const char*> dns)
    {
        includeVec = qrv_vector_construct(&stats, sizeof(char*), 0);
        for (const char* dn : dns) {
            char* p = Keep(dn);
            qrv_vector_add(includeVec, &p);
        }
        cfg.m_include = includeVec;
    }
    void Custom(const char* name, const char* filter)
    {
        if (!custom)
            custom = qrv_hash_construct(&stats, 4, nullptr, nullptr);
        qrv_hash_insert(custom, name, static_cast<uint32_t>(strlen(name) + 1), filter,
                        static_cast<uint32_t>(strlen(filter) + 1));
        cfg.m_custom = custom;
    }
};

}  // namespace kestrin::test
