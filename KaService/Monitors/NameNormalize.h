#pragma once
// User and domain name normalisation: mappings carry user names as a NetBIOS domain, a
// backslash and the user, in lower case. Any thread may call these; they use the service
// object's domain map, domain cache and failed-lookup table (all under its domain lock).
#include <string>

// The NetBIOS name of a DNS domain (a name with a dot), or the lower-cased name of a domain
// without a dot; an empty text for an empty input or a dotted name that cannot be resolved.
std::string DomainNormalize(const std::string& domain);

// user@dns.domain becomes netbios\\user; a name with a backslash (or without an at sign, both
// looked for from the second character on) keeps its form. The result is lower-cased.
std::string NormalizeUser(const std::string& name);

// Resolves a dotted domain name: the configured domain map, then the domain cache, then a
// domain-controller lookup (a failed one is remembered for an hour). Empty when unresolved.
std::string KaADResolveDomain(const std::string& domain);

// Seconds a failed domain lookup is remembered.
constexpr uint32_t KA_UNTRUST_DOMAIN_SECONDS = 3600;
