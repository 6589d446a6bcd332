// Page-origin allow-list: host-name patterns with wildcards, and one flag per library
// copy telling whether the origin tested last was on the list.
#pragma once

#include <string>

// Replaces the list by the ";"-separated patterns and clears the flag; NULL or empty changes nothing.
void setUnlockURL(const char* patterns);
// Sets the flag when the origin (scheme, host, optional port) is on the list.
void unlock(const char* url);
// Clears the flag, tests the origin and answers the flag.
bool checkDomain(const char* url);
bool isUrlUnlock();
// Empties the list; the flag stays.
void freeCheckURL();

void trim(std::string& s);
void ltrim(std::string& s);
void rtrim(std::string& s);
