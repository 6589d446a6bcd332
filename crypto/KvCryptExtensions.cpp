/* X.509 extensions as attribute trees or byte strings, the ten fixed
 * extension questions, subject directory attributes and OCSP extension
 * values. Trees are built as plain nodes first and copied into the caller's
 * record at the end, so a failure never leaves half a tree behind. */
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KvCryptCert.h"
#include "KvCryptLib.h"

namespace {

constexpr char kUnsupported[] = "<UNSUPPORTED>"; /* with its NUL: 14 bytes */
/* An OBJECT IDENTIFIER attribute is handed out in a field of this size. */
constexpr std::size_t kOidField = 128;

/* A node of a tree before it is handed out. */
struct Node {
    // Carries the field label, except under certificate policies and access descriptions, where it
    // is the short name or dotted id of the policy or method itself.
    std::string name;
    // Decides which half of the node counts: true means children are handed out, false means value
    // is. An empty list is still a list.
    bool list = false;
    bool noValue = false; /* a leaf with null data */
    // Raw bytes that may contain zeros, since the length travels with the string; nothing may
    // treat it as a C string.
    std::string value;
    std::vector<Node> children;
};
using Nodes = std::vector<Node>;

// Builds a leaf whose value is copied by length, so binary content such as a serial number or key
// identifier passes through whole.
Node leaf(const std::string& name, const std::string& value) {
    Node node;
    node.name = name;
    node.value = value;
    return node;
}
// Takes the children by value, so a caller that has finished with its vector can move it in and
// avoid copying the subtree.
Node listOf(const std::string& name, Nodes children) {
    Node node;
    node.name = name;
    node.list = true;
    node.children = std::move(children);
    return node;
}

// Returns the content octets without tag or length. For an INTEGER these are the magnitude bytes,
// so 300 comes out as 01 2C, and a null string gives an empty result.
std::string bytesOf(const ASN1_STRING* text) {
    if (!text) return std::string();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<std::size_t>(ASN1_STRING_length(text)));
}

// The explicit size keeps the closing NUL inside the value; building from the pointer alone would
// give 13 bytes instead of 14.
std::string unsupported() {
    return std::string(kUnsupported, sizeof kUnsupported);
}

/* Short name of an object, or its dotted id when OpenSSL does not know it. */
std::string objectName(const ASN1_OBJECT* object) {
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef) return kvxCryptNid2Sn(nid);
    char dotted[256] = {};
    // The last argument forces the dotted form. A longer id is cut to fit the buffer, which still
    // ends in a NUL.
    OBJ_obj2txt(dotted, sizeof dotted, object, 1);
    return dotted;
}

// Releases the first count items and then the array. It recurses through KvXCryptFreeAttributes
// for lists, so isList must already be set on each counted item, because it decides which union
// member is freed.
void freeItems(KvXCryptAttribute* items, int count) {
    for (int i = 0; i < count; ++i) {
        KvCryptMemFree(items[i].name);
        if (items[i].isList)
            KvXCryptFreeAttributes(&items[i].u.children);
        else
            KvXCryptFreeBlob(&items[i].u.value);
    }
    KvCryptMemFree(items);
}

/* Copies nodes into a record; 0 or 5002 with the record left empty. */
int handOut(const Nodes& nodes, KvXCryptAttributes* out) {
    // The record is emptied before anything can fail. For an empty node vector this is the whole
    // result: success with count 0 and null items, which is how a policy without qualifiers is
    // later recognised.
    out->count = 0;
    out->items = nullptr;
    if (nodes.empty()) return KVX_OK;
    // The code below relies on zeroed memory here: kvxCryptAssignBlob reads the data pointer of
    // each new item to decide whether a buffer is already supplied, and a leaf marked noValue gets
    // no further write.
    auto* items = static_cast<KvXCryptAttribute*>(KvCryptMemAlloc(nodes.size() * sizeof(KvXCryptAttribute)));
    if (!items) return KVX_ERR_MEMORY;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& node = nodes[i];
        KvXCryptAttribute& item = items[i];
        item.isList = node.list ? 1 : 0;
        item.name = kvxstrdup(node.name.c_str());
        int rc = item.name ? KVX_OK : KVX_ERR_MEMORY;
        if (rc == KVX_OK && node.list) {
            rc = handOut(node.children, &item.u.children);
        } else if (rc == KVX_OK && !node.noValue) {
            // A leaf with an empty value still goes through this call, while a noValue leaf skips
            // it and keeps null data.
            rc = kvxCryptAssignBlob(&item.u.value, reinterpret_cast<const unsigned char*>(node.value.data()),
                                    static_cast<int>(node.value.size()));
        }
        if (rc) {
            // Counts the item that just failed as well, since its name may already be allocated. A
            // failure at index 2 therefore releases items 0, 1 and 2.
            freeItems(items, static_cast<int>(i) + 1);
            return rc;
        }
    }
    // Published after every item and its subtree succeeded, so the caller sees either the whole
    // level or an empty record.
    out->count = static_cast<int32_t>(nodes.size());
    out->items = items;
    return KVX_OK;
}

// Appends one leaf per name, labelled and rendered by kvxCryptShowGeneralName. A null or empty
// stack is an error here, unlike in the other builders, because OpenSSL reports -1 for null and 0
// for empty and both are refused.
int generalNames(const GENERAL_NAMES* names, Nodes* out) {
    const int count = sk_GENERAL_NAME_num(names);
    if (count <= 0) return KVX_ERR_GENERAL;
    for (int i = 0; i < count; ++i) {
        const KvxShownName shown = kvxCryptShowGeneralName(sk_GENERAL_NAME_value(names, i));
        out->push_back(leaf(shown.node, shown.value));
    }
    return KVX_OK;
}

// Turns policy qualifiers into nodes in certificate order, which matters because question 2 in
// answer looks them up by position. A null list adds nothing and still succeeds, so callers can
// ignore the return value.
int qualifiers(const STACK_OF(POLICYQUALINFO) * list, Nodes* out) {
    for (int i = 0; i < sk_POLICYQUALINFO_num(list); ++i) {
        const POLICYQUALINFO* qualifier = sk_POLICYQUALINFO_value(list, i);
        switch (OBJ_obj2nid(qualifier->pqualid)) {
            case NID_id_qt_cps:
                out->push_back(leaf("CPS", bytesOf(qualifier->d.cpsuri)));
                break;
            case NID_id_qt_unotice: {
                Nodes notice;
                const USERNOTICE* user = qualifier->d.usernotice;
                if (user && user->noticeref) {
                    Nodes reference;
                    if (user->noticeref->organization)
                        reference.push_back(leaf("Organization", bytesOf(user->noticeref->organization)));
                    // Notice numbers keep their raw INTEGER bytes, so notice 5 is the single byte
                    // 05 and not the character 5. A null number stack makes the loop run zero
                    // times.
                    for (int n = 0; n < sk_ASN1_INTEGER_num(user->noticeref->noticenos); ++n)
                        reference.push_back(
                            leaf("Number", bytesOf(sk_ASN1_INTEGER_value(user->noticeref->noticenos, n))));
                    notice.push_back(listOf("Notice Reference", std::move(reference)));
                }
                // Comes after the reference, so the notice text is the first child when the
                // certificate has no notice reference.
                if (user && user->exptext) notice.push_back(leaf("Notice Text", bytesOf(user->exptext)));
                out->push_back(listOf("UserNotice", std::move(notice)));
                break;
            }
            default: {
                Node other = leaf(objectName(qualifier->pqualid), "");
                // Null data tells the reader that the qualifier was found but not interpreted, as
                // distinct from one whose value is empty.
                other.noValue = true;
                out->push_back(other);
                break;
            }
        }
    }
    return KVX_OK;
}

// Puts the policy id in the node name and its qualifiers in the children. A policy without
// qualifiers becomes a list with no items, not a leaf.
int policies(const CERTIFICATEPOLICIES* list, Nodes* out) {
    for (int i = 0; i < sk_POLICYINFO_num(list); ++i) {
        const POLICYINFO* policy = sk_POLICYINFO_value(list, i);
        Nodes children;
        qualifiers(policy->qualifiers, &children);
        out->push_back(listOf(objectName(policy->policyid), std::move(children)));
    }
    return KVX_OK;
}

// Flattens all points into one list with no node per point; a point adds its parts in the order
// fullname, reasons, CRLIssuer, RelativeName. On an error the nodes gathered so far stay in out,
// and readValue drops them.
int distributionPoints(const CRL_DIST_POINTS* points, Nodes* out) {
    for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points, i);
        bool relative = false;
        // Type 0 is the fullName choice of the DistributionPointName; the other choice is a name
        // relative to the CRL issuer, which is reported but not rendered.
        if (point->distpoint && point->distpoint->type == 0) {
            Nodes names;
            if (int rc = generalNames(point->distpoint->name.fullname, &names)) return rc;
            out->push_back(listOf("fullname", std::move(names)));
        } else if (point->distpoint) {
            // Remembered instead of added at once, so that the RelativeName node comes after
            // reasons and CRLIssuer.
            relative = true;
        }
        if (point->reasons) out->push_back(leaf("reasons", unsupported()));
        if (point->CRLissuer) {
            Nodes names;
            if (int rc = generalNames(point->CRLissuer, &names)) return rc;
            out->push_back(listOf("CRLIssuer", std::move(names)));
        }
        if (relative) out->push_back(leaf("RelativeName", unsupported()));
    }
    return KVX_OK;
}

// Makes one list per access description, named after the access method, with the location as its
// single leaf. Question 3 depends on this two-level shape.
int accessDescriptions(const AUTHORITY_INFO_ACCESS* list, Nodes* out) {
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(list); ++i) {
        const ACCESS_DESCRIPTION* access = sk_ACCESS_DESCRIPTION_value(list, i);
        const KvxShownName shown = kvxCryptShowGeneralName(access->location);
        out->push_back(listOf(objectName(access->method), {leaf(shown.node, shown.value)}));
    }
    return KVX_OK;
}

// Adds whichever of keyid, issuer and serial are present, in that order. Question 4 expects keyid
// as the first node, so the order must stay. An identifier with none of the three is an error
// instead of an empty tree.
int authorityKeyId(const AUTHORITY_KEYID* akid, Nodes* out) {
    if (akid->keyid) out->push_back(leaf("keyid", bytesOf(akid->keyid)));
    if (akid->issuer) {
        Nodes names;
        if (int rc = generalNames(akid->issuer, &names)) return rc;
        out->push_back(listOf("issuer", std::move(names)));
    }
    if (akid->serial) out->push_back(leaf("serial", bytesOf(akid->serial)));
    return out->empty() ? KVX_ERR_GENERAL : KVX_OK;
}

// Gives a fixed four-byte form, so 0xFF becomes 00 00 00 FF. Basic constraints and extended key
// usage both use it.
std::string bigEndian(uint32_t value) {
    const uint32_t stored = kvxhtonl(value);
    std::string bytes(4, '\0');
    std::memcpy(&bytes[0], &stored, 4);  // host order reversed: big-endian on this machine
    return bytes;
}

/* Extended-key-usage purposes and their bits. */
struct PurposeBit {
    int nid;
    uint32_t bit;
};
// Bits are combined with OR, so a certificate for server and client authentication gives 0x1 | 0x2
// = 0x3. A purpose without a row here sets no bit and causes no error.
constexpr PurposeBit kPurposes[] = {
    {NID_server_auth, 0x1}, {NID_client_auth, 0x2}, {NID_email_protect, 0x4},
    {NID_code_sign, 0x8},   {NID_ms_sgc, 0x10},     {NID_ns_sgc, 0x20},
};

/* Extensions handed out as byte strings, and those refused outright. */
bool isBlobKind(int nid) {
    // Must name the same kinds that readValue sends to blobInto. KvXCrypt_CertGetExtension uses
    // this answer to choose how a filled record is read and released, so a mismatch would free it
    // with the wrong shape.
    return nid == NID_netscape_cert_type || nid == NID_subject_key_identifier || nid == NID_key_usage ||
           nid == NID_crl_number || nid == NID_ext_key_usage;
}
bool isRefusedKind(int nid) {
    // The range relies on OpenSSL numbering the Netscape string extensions consecutively.
    // NID_netscape_cert_type lies just below the range and is still handed out as bytes.
    return (nid >= NID_netscape_base_url && nid <= NID_netscape_comment) ||
           nid == NID_private_key_usage_period || nid == NID_crl_reason || nid == NID_sxnet;
}

/* Writes a blob result into the record the caller passed for either shape. */
int blobInto(KvXCryptAttributes* out, const std::string& bytes) {
    KvXCryptBlob blob;
    // The caller's record is really a blob for these kinds, so its bytes are copied across instead
    // of casting the pointer. Copying in first lets kvxCryptAssignBlob see a buffer the caller
    // supplied.
    std::memcpy(&blob, out, sizeof blob);
    const int rc = kvxCryptAssignBlob(&blob, reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
    // Copied back on success alone, which leaves the caller's record unchanged when its buffer is
    // too small.
    if (rc == KVX_OK) std::memcpy(out, &blob, sizeof blob);
    return rc;
}

/* The value of the extension: a tree or (for blob kinds) bytes. */
int readValue(int nid, void* decoded, KvXCryptAttributes* out) {
    Nodes nodes;
    int rc = KVX_OK;
    switch (nid) {
        case NID_netscape_cert_type:
        case NID_subject_key_identifier:
        case NID_key_usage:
        case NID_crl_number:
            // The four kinds decode to BIT STRING, OCTET STRING or INTEGER, which share the
            // ASN1_STRING layout, so one cast serves them all. For the bit strings the count of
            // unused bits is not part of the result.
            return blobInto(out, bytesOf(static_cast<ASN1_STRING*>(decoded)));
        case NID_ext_key_usage: {
            uint32_t word = 0;
            const auto* usages = static_cast<EXTENDED_KEY_USAGE*>(decoded);
            for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
                // Usages that OpenSSL does not know come back as NID_undef, match no row and are
                // skipped.
                const int purpose = OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, i));
                for (const PurposeBit& row : kPurposes)
                    if (row.nid == purpose) word |= row.bit;
            }
            return blobInto(out, bigEndian(word));
        }
        case NID_subject_alt_name:
        case NID_issuer_alt_name:
            rc = generalNames(static_cast<GENERAL_NAMES*>(decoded), &nodes);
            break;
        case NID_basic_constraints: {
            const auto* constraints = static_cast<BASIC_CONSTRAINTS*>(decoded);
            // The CA node is written for false as well, so it is the first node of every basic
            // constraints tree and PATHLEN, when present, the second. Question 6 reads both by
            // position.
            nodes.push_back(leaf("CA", bigEndian(constraints->ca ? 0xFF : 0)));
            if (constraints->pathlen) nodes.push_back(leaf("PATHLEN", bytesOf(constraints->pathlen)));
            break;
        }
        case NID_certificate_policies:
            rc = policies(static_cast<CERTIFICATEPOLICIES*>(decoded), &nodes);
            break;
        case NID_authority_key_identifier:
            rc = authorityKeyId(static_cast<AUTHORITY_KEYID*>(decoded), &nodes);
            break;
        case NID_crl_distribution_points:
            rc = distributionPoints(static_cast<CRL_DIST_POINTS*>(decoded), &nodes);
            break;
        case NID_info_access:
            rc = accessDescriptions(static_cast<AUTHORITY_INFO_ACCESS*>(decoded), &nodes);
            break;
        default:
            return KVX_ERR_NOT_SUPPORTED;
    }
    // Nodes built before the failure exist in the local vector alone; clearing the record stops
    // the caller from reading or freeing something stale.
    if (rc) {
        out->count = 0;
        out->items = nullptr;
        return rc;
    }
    return handOut(nodes, out);
}

/* The object a name (short, long or dotted, library names included) names. */
ASN1_OBJECT* objectOf(const char* name) {
    // Null gives no object, which the callers report as a bad argument or a general error.
    if (!name) return nullptr;
    const int nid = kvxCryptTxt2Nid(name);
    // Duplicating the table entry lets ObjectPtr release the result in the same way whichever
    // branch made it. The second branch accepts dotted ids alone, because names have already been
    // tried.
    ASN1_OBJECT* object = nid != NID_undef ? OBJ_dup(OBJ_nid2obj(nid)) : OBJ_txt2obj(name, 1);
    // Failed lookups leave entries in OpenSSL's error queue, so it is emptied here, together with
    // anything queued earlier.
    ERR_clear_error();
    return object;
}
using ObjectPtr = kvx_ptr<ASN1_OBJECT, ASN1_OBJECT_free>;

/* Releases what a reader left in a record, by the shape its NID gives. */
void releaseResult(KvXCryptAttributes* record, bool blob) {
    // The record and the blob share the same storage, so the shape must match the one used to fill
    // it. Freeing a blob as a tree would take its length for an item count.
    if (blob) {
        KvXCryptBlob value;
        std::memcpy(&value, record, sizeof value);
        KvXCryptFreeBlob(&value);
    } else {
        KvXCryptFreeAttributes(record);
    }
    // Clearing afterwards keeps a later failed read from leaving the caller with a pointer to
    // freed memory.
    record->count = 0;
    record->items = nullptr;
}

std::string upperHex(const KvXCryptBlob& blob) {
    char* text = nullptr;
    int length = 0;
    // The encoder allocates the text, so it is copied and released here. An encoding failure
    // yields an empty string, which callers cannot tell from an empty blob.
    if (KvXCrypt_HexEncode(blob.data, static_cast<int>(blob.length), &text, &length) != 0)
        return std::string();
    std::string result(text, static_cast<std::size_t>(length));
    KvCryptMemFree(text);
    return result;
}

// Returns null past the end, which lets answer chain lookups without testing each level. The index
// must not be negative, as no lower bound is checked.
const KvXCryptAttribute* itemAt(const KvXCryptAttributes& list, int index) {
    return index < list.count && list.items ? &list.items[index] : nullptr;
}
/* The value of a leaf up to its first NUL; false when the node is missing or a list. */
bool leafText(const KvXCryptAttribute* node, std::string* text) {
    // Reading is bounded by the stored length because a value need not contain a NUL. A leaf with
    // null data counts as present and gives empty text.
    if (!node || node->isList) return false;
    const KvXCryptBlob& value = node->u.value;
    *text = value.data ? std::string(reinterpret_cast<const char*>(value.data),
                                     strnlen(reinterpret_cast<const char*>(value.data), value.length))
                       : std::string();
    return true;
}
// Like leafText but keeps every byte, zeros included, as numbers such as the four-byte CA value
// need.
bool leafBytes(const KvXCryptAttribute* node, std::string* bytes) {
    if (!node || node->isList) return false;
    const KvXCryptBlob& value = node->u.value;
    *bytes =
        value.data ? std::string(reinterpret_cast<const char*>(value.data), value.length) : std::string();
    return true;
}
const KvXCryptAttributes* childrenOf(const KvXCryptAttribute* node) {
    return node && node->isList ? &node->u.children : nullptr;
}

/* The answer to one question from the extension's tree. Every node the
 * layout expects is checked, so a certificate of another shape answers 5050. */
int answer(int question, const KvXCryptAttributes& tree, std::string* text) {
    constexpr int kMissing = KVX_ERR_NOT_PRESENT;
    switch (question) {
        case 1: {
            // Takes the first leaf inside the first list: for a first point with a full name, that
            // is its first name. A tree that starts with a reasons or RelativeName leaf is
            // answered as not present.
            const KvXCryptAttributes* names = childrenOf(itemAt(tree, 0));
            return names && leafText(itemAt(*names, 0), text) ? KVX_OK : kMissing;
        }
        case 2: {
            const KvXCryptAttribute* policy = itemAt(tree, 0);
            const KvXCryptAttributes* quals = childrenOf(policy);
            if (!quals) return kMissing;
            // Without qualifiers the answer is the policy name alone, on one line.
            if (quals->count == 0) {
                *text = policy->name;
                return KVX_OK;
            }
            std::string second;
            std::string inner;
            // Expects a list first and a leaf second, for example UserNotice and then CPS. With
            // policy 1.2.3, notice text T and CPS value U, the answer is three lines: 1.2.3, U, T.
            // The reverse order fails the check.
            const KvXCryptAttributes* first = childrenOf(itemAt(*quals, 0));
            if (!leafText(itemAt(*quals, 1), &second) || !first || !leafText(itemAt(*first, 0), &inner))
                return kMissing;
            *text = std::string(policy->name) + "\n" + second + "\n" + inner;
            return KVX_OK;
        }
        case 3: {
            const KvXCryptAttributes* location = childrenOf(itemAt(tree, 0));
            return location && leafText(itemAt(*location, 0), text) ? KVX_OK : kMissing;
        }
        case 4: {
            const KvXCryptAttribute* keyId = itemAt(tree, 0);
            // The name is compared because authorityKeyId leaves out absent fields, so the first
            // node can be the issuer list or the serial.
            if (!keyId || keyId->isList || std::strcmp(keyId->name, "keyid") != 0) return kMissing;
            *text = upperHex(keyId->u.value);
            return KVX_OK;
        }
        case 6: {
            std::string ca;
            if (!leafBytes(itemAt(tree, 0), &ca)) return kMissing;
            // Any nonzero byte means true: 00 00 00 FF gives 1 and four zero bytes give 0.
            const bool isCa = ca.find_first_not_of('\0') != std::string::npos;
            // Stands when the certificate sets no path length, so an absent limit is reported as
            // 0.
            std::string path = "0";
            std::string pathBytes;
            if (leafBytes(itemAt(tree, 1), &pathBytes)) {
                path.clear();
                // The length is written in hexadecimal, so a CA with the single byte 0A answers 1,
                // then A, each followed by a line feed. A value that is empty or longer than four
                // bytes leaves the second line empty.
                if (!pathBytes.empty() && pathBytes.size() <= 4) {
                    char digit[3];
                    for (char byte : pathBytes) {
                        std::snprintf(digit, sizeof digit, "%X", static_cast<unsigned char>(byte));
                        path += digit;
                    }
                }
            }
            *text = std::string(isCa ? "1" : "0") + "\n" + path + "\n";
            return KVX_OK;
        }
        case 8:
        case 9: {
            // Question 8 lists every name with its label; question 9 skips the first name and
            // gives bare values. For leaves N1 holding a and N2 holding b, the answers are
            // N1=a,N2=b and b.
            const int first = question == 8 ? 0 : 1;
            // Question 9 therefore fails with an encoding error when the certificate has a single
            // alternative name.
            if (tree.count <= first) return KVX_ERR_ENCODING;
            text->clear();
            for (int i = first; i < tree.count; ++i) {
                std::string bytes;
                if (!leafBytes(itemAt(tree, i), &bytes)) return kMissing;
                if (i > first) *text += ",";
                if (question == 8) *text += std::string(tree.items[i].name) + "=";
                *text += bytes;
            }
            return KVX_OK;
        }
        default:
            return KVX_ERR_BAD_ARGUMENT;
    }
}

// Maps a question to the extension it reads. Questions 7 and 10 have no entry because
// KvXCrypt_CertGetFXMLExtension answers them before asking here; an unknown number gives null.
const char* questionExtension(int question) {
    switch (question) {
        case 1:
            return "crlDistributionPoints";
        case 2:
            return "certificatePolicies";
        case 3:
            return "authorityInfoAccess";
        case 4:
            return "authorityKeyIdentifier";
        case 5:
            return "subjectKeyIdentifier";
        case 6:
            return "basicConstraints";
        case 8:
        case 9:
            return "subjectAltName";
        default:
            return nullptr;
    }
}

// Makes a copy the caller owns. The extra byte is not written here, so the terminator relies on
// KvCryptMemAlloc returning zeroed memory.
int newString(const std::string& text, char** out) {
    auto* copy = static_cast<char*>(KvCryptMemAlloc(text.size() + 1));
    if (!copy) return KVX_ERR_MEMORY;
    std::memcpy(copy, text.data(), text.size());
    *out = copy;
    return KVX_OK;
}

}  // namespace

// A non-null data pointer on entry means the caller supplied a buffer and length is its capacity:
// 20 bytes into a buffer of 16 are refused before anything is written. The blob must therefore be
// initialised, with null data when no buffer is offered.
int kvxCryptAssignBlob(KvXCryptBlob* out, const unsigned char* bytes, int length) {
    if (!out || length < 0) return KVX_ERR_BAD_ARGUMENT;
    if (out->data && out->length < static_cast<uint64_t>(length)) return KVX_ERR_BUFFER_TOO_SMALL;
    return kvxCryptBlobPut(out, bytes, static_cast<std::size_t>(length));
}

// Frees the items and their subtrees but does not reset the record, which still holds the old
// pointer and count. A caller that keeps the record must clear it, as releaseResult does.
void KvXCryptFreeAttributes(KvXCryptAttributes* attributes) {
    if (!attributes || !attributes->items) return;
    freeItems(attributes->items, attributes->count);
}

// A null or empty name stack is reported as an error with the record emptied, so the record can be
// read whatever generalNames returned.
int GetGeneralName(STACK_OF(GENERAL_NAME) * names, KvXCryptAttributes* out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    Nodes nodes;
    if (int rc = generalNames(names, &nodes)) {
        out->count = 0;
        out->items = nullptr;
        return rc;
    }
    return handOut(nodes, out);
}

// A null or empty qualifier list succeeds with an empty record, unlike the general name variant
// above.
int kvxCryptGetPolicyQualifyInfo(STACK_OF(POLICYQUALINFO) * list, KvXCryptAttributes* out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    Nodes nodes;
    qualifiers(list, &nodes);
    return handOut(nodes, out);
}

int kvxCryptGetExtensionValue(X509_EXTENSION* extension, KvXCryptAttributes* out, int* critical) {
    if (!extension || !out) return KVX_ERR_BAD_ARGUMENT;
    // The method is needed twice, to decode the value and later to release it. An extension
    // without one gives KVX_ERR_GENERAL, which also ends the search in KvXCrypt_CertGetExtension.
    const X509V3_EXT_METHOD* method = X509V3_EXT_get(extension);
    if (!method) return KVX_ERR_GENERAL;
    void* decoded = X509V3_EXT_d2i(extension);
    if (!decoded) {
        KVX_OPENSSL_ERROR("X509V3_EXT_d2i");
        return KVX_ERR_ENCODING;
    }
    if (critical) *critical = X509_EXTENSION_get_critical(extension) ? 1 : 0;
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(extension));
    // The kind is tested after decoding, so a malformed extension of a refused kind reports an
    // encoding error and not KVX_ERR_NOT_SUPPORTED.
    const int rc = isRefusedKind(nid) ? KVX_ERR_NOT_SUPPORTED : readValue(nid, decoded, out);
    // Methods with an ASN.1 item must be released through that item; older ones bring their own
    // free function. The result in out was copied by readValue, so it does not depend on the
    // decoded object.
    if (method->it)
        ASN1_item_free(static_cast<ASN1_VALUE*>(decoded), ASN1_ITEM_ptr(method->it));
    else
        method->ext_free(decoded);
    return rc;
}

int KvXCrypt_CertGetExtension(KvXCryptHandle* cert, const char* name, int, KvXCryptAttributes* out,
                              int* critical) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    ObjectPtr wanted(objectOf(name));
    if (!wanted) return KVX_ERR_BAD_ARGUMENT;
    // The shape is settled once from the wanted object, since every extension that matches it has
    // the same NID.
    const bool blob = isBlobKind(OBJ_obj2nid(wanted.get()));
    // A caller's own buffer for a blob result is reused, never released.
    const KvXCryptAttributes given = *out;
    // Looks at the incoming record as a blob to find out whether a buffer came with it, so the
    // caller must initialise the record even when it expects bytes.
    KvXCryptBlob givenBlob;
    std::memcpy(&givenBlob, &given, sizeof givenBlob);
    const bool callerBuffer = blob && givenBlob.data;
    auto* x509 = static_cast<X509*>(cert->object);
    int rc = KVX_ERR_NOT_PRESENT;
    // True while out holds a result produced by this loop. It guards against releasing whatever
    // the record contained on entry.
    bool holding = false;
    // Runs through all extensions, so the last match decides. If a second copy fails to decode,
    // the first result is already gone and the failure is returned.
    for (int i = 0; i < X509_get_ext_count(x509); ++i) {
        X509_EXTENSION* extension = X509_get_ext(x509, i);
        if (OBJ_cmp(X509_EXTENSION_get_object(extension), wanted.get()) != 0) continue;
        // A repeated extension replaces the earlier result, which is released.
        if (holding && callerBuffer)
            *out = given;
        else if (holding)
            releaseResult(out, blob);
        rc = kvxCryptGetExtensionValue(extension, out, critical);
        holding = rc == KVX_OK;
        // Other errors let the search go on to a later copy; this one ends it.
        if (rc == KVX_ERR_GENERAL) break;
    }
    return rc;
}

int KvXCrypt_CertGetUnknownExtension(KvXCryptHandle* cert, const char* name, int, KvXCryptBlob* out, void*) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    ObjectPtr wanted(objectOf(name));
    if (!wanted) return KVX_ERR_BAD_ARGUMENT;
    auto* x509 = static_cast<X509*>(cert->object);
    for (int i = 0; i < X509_get_ext_count(x509); ++i) {
        X509_EXTENSION* extension = X509_get_ext(x509, i);
        if (OBJ_cmp(X509_EXTENSION_get_object(extension), wanted.get()) != 0) continue;
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
        const unsigned char* cursor = ASN1_STRING_get0_data(value);
        // The extension value is expected to be the DER encoding of one UTF8String, and the text
        // inside it is returned without tag and length.
        kvx_ptr<ASN1_UTF8STRING, ASN1_UTF8STRING_free> text(
            d2i_ASN1_UTF8STRING(nullptr, &cursor, ASN1_STRING_length(value)));
        if (!text) {
            ERR_clear_error();
            // A match that does not hold such a string is passed over, so a later copy can still
            // answer; if none does, the result is KVX_ERR_NOT_PRESENT.
            continue;
        }
        return kvxCryptAssignBlob(out, ASN1_STRING_get0_data(text.get()), ASN1_STRING_length(text.get()));
    }
    return KVX_ERR_NOT_PRESENT;
}

int kvxCryptGetUnKnownOIDExtensionValue(X509_EXTENSION* extension, const char* name, KvXCryptBlob* out) {
    if (!extension || !out) return KVX_ERR_BAD_ARGUMENT;
    ObjectPtr wanted(objectOf(name));
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    const unsigned char* der = ASN1_STRING_get0_data(value);
    const long derLength = ASN1_STRING_length(value);
    // SEQUENCE OF Attribute: the attributes one after another inside it.
    const unsigned char* cursor = der;
    long contentLength = 0;
    int tag = 0;
    int tagClass = 0;
    // Moves cursor past the outer header and sets contentLength. Bit 0x80 in the result signals a
    // header that could not be read or content running past the available bytes.
    const int header = ASN1_get_object(&cursor, &contentLength, &tag, &tagClass, derLength);
    // An unresolved name is reported here too, with the same code as a value that is not a
    // constructed SEQUENCE.
    if (!wanted || (header & 0x80) || tag != V_ASN1_SEQUENCE || !(header & V_ASN1_CONSTRUCTED)) {
        ERR_clear_error();
        return KVX_ERR_GENERAL;
    }
    const unsigned char* end = cursor + contentLength;
    while (cursor < end) {
        kvx_ptr<X509_ATTRIBUTE, X509_ATTRIBUTE_free> attribute(
            d2i_X509_ATTRIBUTE(nullptr, &cursor, end - cursor));
        if (!attribute) {
            ERR_clear_error();
            return KVX_ERR_GENERAL;
        }
        // Decoding has already advanced cursor beyond this attribute, so continuing moves on to
        // the next one.
        if (OBJ_cmp(X509_ATTRIBUTE_get0_object(attribute.get()), wanted.get()) != 0) continue;
        // An attribute without values is treated as absent.
        const ASN1_TYPE* first = X509_ATTRIBUTE_get0_type(attribute.get(), 0);
        if (!first) return KVX_ERR_NOT_PRESENT;
        // The type of the first value alone decides the form of the answer; further values of the
        // attribute are not looked at.
        switch (first->type) {
            case V_ASN1_OBJECT: {
                // The whole zero-filled field is returned, not just the text: 1.2.3 arrives as 5
                // characters and 123 zero bytes. A caller's own buffer must therefore hold 128
                // bytes.
                unsigned char field[kOidField] = {};
                OBJ_obj2txt(reinterpret_cast<char*>(field), sizeof field, first->value.object, 1);
                return kvxCryptAssignBlob(out, field, static_cast<int>(sizeof field));
            }
            case V_ASN1_UTF8STRING:
            case V_ASN1_PRINTABLESTRING:
                return kvxCryptAssignBlob(out, ASN1_STRING_get0_data(first->value.asn1_string),
                                          ASN1_STRING_length(first->value.asn1_string));
            default:
                // For any other type the caller gets the complete extension value, outer SEQUENCE
                // included, and must parse it itself.
                return kvxCryptAssignBlob(out, der, static_cast<int>(derLength));
        }
    }
    return KVX_ERR_NOT_PRESENT;
}

int KvXCrypt_CertGetSubjectDirectoryAttrs(KvXCryptHandle* cert, const char* name, int, KvXCryptBlob* out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    ObjectPtr directory(objectOf("subjectDirectoryAttributes"));
    if (!directory) return KVX_ERR_BAD_ARGUMENT;
    auto* x509 = static_cast<X509*>(cert->object);
    for (int i = 0; i < X509_get_ext_count(x509); ++i) {
        X509_EXTENSION* extension = X509_get_ext(x509, i);
        if (OBJ_cmp(X509_EXTENSION_get_object(extension), directory.get()) != 0) continue;
        const int rc = kvxCryptGetUnKnownOIDExtensionValue(extension, name, out);
        // Moves on to another directory extension when this one lacks the attribute; success and
        // every other error end the search.
        if (rc != KVX_ERR_NOT_PRESENT) return rc;
    }
    return KVX_ERR_NOT_PRESENT;
}

int kvxCryptGetOCSPExtensionValue(X509_EXTENSION* extension, KvXCryptBlob* out, int* critical) {
    if (!extension) return KVX_ERR_GENERAL;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    if (critical) *critical = X509_EXTENSION_get_critical(extension) ? 1 : 0;
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(extension));
    // These two kinds are refused after critical has been set, so the flag is filled in even
    // though no value is returned.
    if (nid == NID_id_pkix_OCSP_CrlID || nid == NID_id_pkix_OCSP_acceptableResponses) return KVX_ERR_GENERAL;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    // The value is handed out still DER-encoded, with no decoding by type.
    return kvxCryptAssignBlob(out, ASN1_STRING_get0_data(value), ASN1_STRING_length(value));
}

int KvXCrypt_CertGetFXMLExtension(KvXCryptHandle* cert, int question, char** out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // Key usage comes from its own call and is answered as a decimal number, so it bypasses the
    // tree questions.
    if (question == 7) {
        int usage = 0;
        if (int rc = KvXCrypt_CertGetKeyUsage(cert, &usage)) return rc;
        return newString(std::to_string(usage), out);
    }
    if (question == 10) {
        // Null data offers no buffer, so the bytes are stored by the library and must be released
        // here once newString has copied them.
        KvXCryptBlob text = {0, nullptr};
        if (int rc = KvXCrypt_CertGetUnknownExtension(cert, "appleMerchantID", 0, &text, nullptr)) return rc;
        const int rc = newString(std::string(reinterpret_cast<char*>(text.data), text.length), out);
        KvXCryptFreeBlob(&text);
        return rc;
    }
    const char* extension = questionExtension(question);
    if (!extension) return KVX_ERR_BAD_ARGUMENT;
    // Must start empty: a non-null second field would be taken for a caller's buffer when the
    // extension is a blob kind.
    KvXCryptAttributes record = {0, nullptr};
    if (int rc = KvXCrypt_CertGetExtension(cert, extension, 0, &record, nullptr)) return rc;
    std::string text;
    int rc = KVX_OK;
    // The subject key identifier is a blob kind, so the record holds bytes and must be read and
    // freed as a blob. The remaining questions here read extensions that produce trees.
    if (question == 5) {
        KvXCryptBlob keyId;
        std::memcpy(&keyId, &record, sizeof keyId);
        text = upperHex(keyId);
        KvXCryptFreeBlob(&keyId);
    } else {
        rc = answer(question, record, &text);
        KvXCryptFreeAttributes(&record);
    }
    // On failure out is left as the caller passed it.
    return rc ? rc : newString(text, out);
}
