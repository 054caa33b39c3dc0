#pragma once
// Helpers of the firewall requests that stand on their own.
#include <string>

// Replaces the value of every non-empty secret attribute of the configuration text by
// "********": every attribute whose name ends in "password", the MDM "tenantcode" and the
// server certificate's "cert", in every element, whatever the order of elements.
void MaskConfigSecrets(std::string& xml);
