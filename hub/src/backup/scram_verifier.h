#pragma once
// PostgreSQL's stored form of a password (SCRAM-SHA-256). A role created with it can log in with
// the password, yet the statement that creates it, which the database tools carry on their
// command line, shows only the verifier, from which no login can be made.

#include <string>

// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>", with a fresh random salt.
std::string scram_verifier(const std::string& password, int iterations = 4096);

// A fresh random password of 64 hexadecimal digits.
std::string random_password();
