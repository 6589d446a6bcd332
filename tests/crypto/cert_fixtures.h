/* Certificates made by openssl recipes for the name, filter, field, extension,
 * verification and envelope tests; keys come from the shared objects folder
 * unless a recipe makes its own. */
#pragma once

#include <string>

#include "key_fixtures.h"

namespace kvtest {

/* NAME.pem, self-signed by KEY (default: the shared RSA key) with the subject
 * and further "openssl req" arguments (-addext, -days, -set_serial, ...). */
inline void makeSelfSigned(const TempDir& dir, const std::string& name, const std::string& subject,
                           const std::string& args = "", const std::string& key = object("rsa.key")) {
    ASSERT_TRUE(openssl(dir, "req -x509 -new -key " + quoted(key) + " -subj " + quoted(subject) +
                                 " -days 30 -sha256 " + args + " -out " + name + ".pem"))
        << name;
}

/* NAME.pem issued by CA.pem / CA.key with NAME.key, the extension lines in
 * EXTENSIONS (a v3 section) and further "openssl x509" arguments. */
inline void makeIssued(const TempDir& dir, const std::string& name, const std::string& subject,
                       const std::string& ca, const std::string& extensions = "basicConstraints=CA:FALSE",
                       const std::string& args = "",
                       const std::string& keyArgs = "-algorithm RSA -pkeyopt rsa_keygen_bits:2048") {
    makeKey(dir, name, keyArgs);
    writeFile(dir.file(name + ".ext"), "[v3]\n" + extensions + "\n");
    ASSERT_TRUE(
        openssl(dir, "req -new -key " + name + ".key -subj " + quoted(subject) + " -out " + name + ".csr"));
    ASSERT_TRUE(openssl(dir, "x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                                 ".key -CAcreateserial -days 30 -sha256 -extfile " + name +
                                 ".ext -extensions v3 " + args + " -out " + name + ".pem"))
        << name;
}

}  // namespace kvtest
