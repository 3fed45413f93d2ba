/*
 * Describes algorithms in a form that can be logged, hashed and compared with required attributes.
 * info() gathers an algorithm's identity and attribute bits into one record, and the identity's
 * hash lets it serve as a key in an unordered container. check_attribute and raise_no_algorithm
 * turn a failed selection into an error that spells the attribute bits out through
 * attribute_to_string.
 */
#include "dnn/algorithm.h"

#include <functional>

#include "dnn/errors.h"

namespace dnn {

namespace {

uint64_t hash_combine(uint64_t seed, uint64_t v) {
    // The shifts of seed make the result depend on the order of calls, so swapping two fields
    // usually gives another hash.
    return seed ^ (v + 0x9E3779B9u + (seed << 6) + (seed >> 2));
}

}  // namespace

std::string attribute_to_string(AlgorithmAttribute attr) {
    static const char* const kNames[] = {"REPRODUCIBLE", "NAIVE", "USABLE_DEPEND_ON_SHAPE",
                                         "ACCURACY_DEPEND_ON_BATCH"};
    auto bits = static_cast<uint32_t>(attr);
    // Zero has no bit to name, so it is handled before the loop. As an example, the value 5 has
    // bits 0 and 2 set and gives "REPRODUCIBLE | USABLE_DEPEND_ON_SHAPE".
    if (bits == 0) return "DEFAULT";
    std::string ret;
    for (uint32_t i = 0; i < 32; ++i) {
        if (!(bits & (1u << i))) continue;
        if (!ret.empty()) ret += " | ";
        // Bits from 4 up have no entry in kNames, so the index test also keeps the read inside the
        // array.
        ret += i < 4 ? kNames[i] : "UNKNOWN";
    }
    return ret;
}

size_t AlgorithmId::Hash::operator()(const AlgorithmId& desc) const {
    std::hash<std::string> hs;
    uint64_t h = hs(desc.name);
    uint64_t g = hash_combine(hs(desc.param), desc.type);
    h = hash_combine(h, g);
    h = hash_combine(h, static_cast<uint64_t>(static_cast<int64_t>(desc.handle_type)));
    return static_cast<size_t>(h);
}

AlgorithmInfo Algorithm::info() const {
    AlgorithmInfo ret;
    ret.desc.handle_type = static_cast<int32_t>(m_handle_type);
    ret.desc.type = type();
    ret.desc.param = param();
    ret.desc.name = name();
    ret.attribute = attribute();
    return ret;
}

void Algorithm::check_attribute(const Algorithm* algo, AlgorithmAttribute positive_attr,
                                AlgorithmAttribute negative_attr) {
    dnn_assert_expr("contain_attribute_all(positive_attr) && "
                    "!contain_attribute_any(negative_attr)",
                    algo->contain_attribute_all(positive_attr) &&
                            !algo->contain_attribute_any(negative_attr),
                    "require algorithm with attribute(%s) and without attribute(%s), but "
                    "getalgorithm(%s) with attribute(%s) ",
                    attribute_to_string(positive_attr).c_str(),
                    attribute_to_string(negative_attr).c_str(), algo->name(),
                    attribute_to_string(algo->attribute()).c_str());
}

namespace detail {

void raise_no_algorithm(const char* opr_name, const std::string& args_text,
                        size_t workspace_limit, AlgorithmAttribute positive,
                        AlgorithmAttribute negative, bool workspace_too_small,
                        size_t min_workspace, bool attribute_rejected) {
    // The workspace reason is tested first, so it wins when both flags are set; min_workspace is
    // read only here.
    if (workspace_too_small) {
        dnn_throw(ssprintf("no %s algorithm without attribute(%s) with attribute(%s) : %s "
                           "workspace limit %zu is less than mini workspace limit %zu",
                           opr_name, attribute_to_string(negative).c_str(),
                           attribute_to_string(positive).c_str(), args_text.c_str(),
                           workspace_limit, min_workspace));
    }
    if (attribute_rejected) {
        dnn_throw(ssprintf("no %s algorithm without attribute(%s) with attribute(%s)", opr_name,
                           attribute_to_string(negative).c_str(),
                           attribute_to_string(positive).c_str()));
    }
    dnn_throw(ssprintf("no usable %s algorithm", opr_name));
}

}  // namespace detail

}  // namespace dnn
