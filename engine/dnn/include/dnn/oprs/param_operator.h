#pragma once
// Base of the operators whose rules read one parameter record: holds the
// record and gives param(). The rules themselves stay static functions of the
// record in each operator, so graph operators can infer shapes without a
// library operator.
#include "dnn/operator.h"

namespace dnn {

template <class P>
class OperatorWithParam : public OperatorBase {
public:
    using Param = P;

    const Param& param() const { return m_param; }
    Param& param() { return m_param; }

protected:
    explicit OperatorWithParam(Handle* handle) : OperatorBase(handle) {}

private:
    Param m_param;
};

}  // namespace dnn
