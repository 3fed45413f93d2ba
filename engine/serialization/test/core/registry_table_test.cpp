// The registry after loading, against the fixed table of registered types:
// every typed, legacy and shallow-copy record with its ids and functions.
#include <gtest/gtest.h>

#include <set>

#include "support/model_support.h"
#include "opr/basic_arith.h"
#include "opr/blas.h"
#include "opr/dnn_conv.h"
#include "opr/elemwise_multi_type.h"
#include "opr/imgproc.h"
#include "opr/indexing.h"
#include "opr/io.h"
#include "opr/loop.h"
#include "opr/loop_grad.h"
#include "opr/nms.h"
#include "opr/nnlib.h"
#include "opr/pooling.h"
#include "opr/rand.h"
#include "opr/reduce.h"
#include "opr/relayout_format.h"
#include "opr/sorting.h"
#include "opr/split_concat.h"
#include "opr/subtensor.h"
#include "opr/tensor_gen.h"
#include "opr/tensor_manip.h"
#include "opr/utility.h"
#include "serialization/extern_c_opr_runner.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;

// A null type: no graph class carries it here (its make always fails), so
// the record holds a tag of its own.
struct Typed {
    // Label for the failure trace. The numbers run through all three tables, so a gap here is
    // filled by a legacy or copy row, and one number may cover several rows, as 160 does for Loop,
    // InputMaker and CounterProvider.
    const char* step;
    // Compared with the type in the record when it is not null; a null entry still requires the
    // record to have some type.
    const TypeInfo* type;
    // id is the key for find_by_id. unversioned is what the record keeps in unversioned_type_id;
    // it must differ from row to row and must not find a record when used as a key itself.
    uint64_t id, unversioned;
    // True when the type registers its own shallow copy in place of copy_via_memory. The 16 rows
    // with true are the same types as the 16 copy rows whose creates is false, so a change to one
    // table needs the matching change in the other.
    bool own_copy;
};
struct Legacy {
    // Trace label from the same numbering as the typed rows. The name after the number may repeat,
    // since one operator can have several legacy ids: ConvBias has three, at steps 87 to 89.
    const char* step;
    // Looked up by id alone. There is no type column because the test requires these records to
    // have a null type.
    uint64_t id;
};
struct Copy {
    // Trace label from the shared numbering. Where a type also has a typed row, this step follows
    // that row's number, as 6 follows 5 for AddUpdate.
    const char* step;
    // The lookup key for these rows, so unlike in Typed it must not be null.
    const TypeInfo* type;
    // Used as a lookup key only when creates is true. In the other rows it repeats the typed row's
    // id, except for Loop, where the two differ.
    uint64_t id;
    // True when the copy registration is what brings the record into being, leaving it with no
    // dumper or loader. False when the copy belongs to a type that also has a typed record.
    bool creates;
};

// Expected state of the records that can both dump and load. TypedRecords checks each row in full,
// Counts uses the ids, and OtherIdsHaveNoRecord uses the unversioned ids.
const std::vector<Typed>& typed_rows() {
    // A function-local static is built on the first call, so the typeinfo() calls run from inside
    // a test rather than during static initialization. Later calls return the same vector, and the
    // reference stays valid until the program exits.
    static const std::vector<Typed> rows = {
            {"A NMSKeep", opr::NMSKeep::typeinfo(), 0xfbccf30716e3403eULL, 0x95a96ba3fd7ca75cULL, false},
            {"1 ExternCOprRunner", serialization::ExternCOprRunner::typeinfo(), 0xfac09d9959017eb1ULL, 0x6cc1c887f92778faULL, true},
            {"3 Elemwise", opr::Elemwise::typeinfo(), 0xebb39bdd9278b6daULL, 0xd6c488c11172ec08ULL, false},
            {"4 PowC", opr::PowC::typeinfo(), 0xc7e3b970a7ea9f51ULL, 0xfb1a48ec6a0cbdaaULL, false},
            {"5 AddUpdate", opr::AddUpdate::typeinfo(), 0xf11aa711766d98e8ULL, 0xc5f9b31e81485f85ULL, true},
            {"7 Reduce", opr::Reduce::typeinfo(), 0xe92040b5c01c1a61ULL, 0xe95bd6e94fd81bd8ULL, false},
            {"12 TypeCvt", opr::TypeCvt::typeinfo(), 0x72826b476173bf91ULL, 0x32e652780d108cb9ULL, false},
            {"13 MatrixMul", opr::MatrixMul::typeinfo(), 0xb9a5373325c10ae1ULL, 0x3107308c558de242ULL, false},
            {"14 BatchedMatrixMul", opr::BatchedMatrixMul::typeinfo(), 0xd30af23c8443fdaaULL, 0xa0d65d7143a89624ULL, false},
            {"15 Dot", nullptr, 0x2b02295a8c69e15cULL, 0x04ba138d84bfbc16ULL, false},
            {"16 MatrixInverse", nullptr, 0xc5fc51762933a3e9ULL, 0x9ecf72e7a0b1d1f7ULL, false},
            {"17 SVD", nullptr, 0xe1aa3a2851c4c794ULL, 0xf898dc9ec2c136d6ULL, false},
            {"22 Convolution", opr::Convolution::typeinfo(), 0x0589235f97273d9fULL, 0x0df58829a4c725cdULL, false},
            {"23 ConvolutionBackwardData", nullptr, 0x8ab88603cd248745ULL, 0xe2b0863a3001c469ULL, false},
            {"24 ConvolutionBackwardFilter", nullptr, 0x793d102de58b0ef8ULL, 0xaa1f9f08bae07230ULL, false},
            {"25 Images2Neibs", nullptr, 0x1fd3bdfbc60c1609ULL, 0xbe75206a8b3889eaULL, false},
            {"26 Images2NeibsBackward", nullptr, 0x8383d7076a08cfdcULL, 0x4e13bae658b2c8b7ULL, false},
            {"27 Local", nullptr, 0x6e4750844e1c3303ULL, 0x21d8161fd4161d21ULL, false},
            {"28 LocalBackwardData", nullptr, 0x9bf1b067fd648096ULL, 0x8a66e6dced664ad6ULL, false},
            {"29 LocalBackwardFilter", nullptr, 0xd545acfab2531a7eULL, 0x81e4e19f2df9e5bbULL, false},
            {"30 GLocal", nullptr, 0x8f58d38c3c19489bULL, 0xd37cf6b74061a3e3ULL, false},
            {"31 GLocalBackwardData", nullptr, 0xbc573f0a0b3cacfbULL, 0x4a75002060ec0e98ULL, false},
            {"32 GLocalBackwardFilter", nullptr, 0xe16c3a0bec17c314ULL, 0x3bc5cb0ede640c4bULL, false},
            {"33 LRN", nullptr, 0x0eb5c6ab46dca7acULL, 0xeb64b9e977759c56ULL, false},
            {"34 LRNBackward", nullptr, 0xf7166fa105bfd2ecULL, 0x95f19e2ba8ed404fULL, false},
            {"35 Pooling", opr::Pooling::typeinfo(), 0xc1e5f04e0d4ddc88ULL, 0x47872bbdca5f8c6bULL, false},
            {"36 PoolingBackward", nullptr, 0xfe6c6ac8c314392fULL, 0x622da6c947ed2c7cULL, false},
            {"37 AdaptivePooling", nullptr, 0x7ef77f2f9a4f0299ULL, 0xc81fce4580d69b96ULL, false},
            {"38 AdaptivePoolingBackward", nullptr, 0x5cad0a1d85090293ULL, 0xe8b0862c172321b7ULL, false},
            {"39 ROIPooling", nullptr, 0x780c2abbf359d096ULL, 0x9f96b319f7727151ULL, false},
            {"40 ROIPoolingBackward", nullptr, 0x9ee4378c69376aeaULL, 0x6d9bfcedfea1715bULL, false},
            {"41 MaskConvolution", nullptr, 0xe3633d2a5c212d9fULL, 0xa179d25db51728faULL, false},
            {"42 MaskPropagate", nullptr, 0x18b1e0951c8cb059ULL, 0x0b98be49820bbc04ULL, false},
            {"43 Convolution3D", nullptr, 0x36eef72ba63bd7e6ULL, 0xffa79cc85d5befb8ULL, false},
            {"44 Convolution3DBackwardData", nullptr, 0xb79ee11e62876d2eULL, 0x3c5cd24381018caeULL, false},
            {"45 Convolution3DBackwardFilter", nullptr, 0x1391dfb0a26ea51cULL, 0x9d0320cde61e9f1cULL, false},
            {"46 ConvBias", opr::ConvBias::typeinfo(), 0x327bf927970e4459ULL, 0xf34e306699f98081ULL, false},
            {"47 BatchNorm", nullptr, 0xf765d8904f9e45bbULL, 0x53b8bba02175dc4fULL, false},
            {"48 BatchNormBackward", nullptr, 0x452800d7a9635d9fULL, 0xc5ba6aa74bd5386eULL, false},
            {"49 LocalShare", nullptr, 0x8f9923aecca80e7cULL, 0x20e82e26beb24394ULL, false},
            {"50 LocalShareBackwardData", nullptr, 0x52051253f0b0d0bdULL, 0x2073890e04d5a778ULL, false},
            {"51 LocalShareBackwardFilter", nullptr, 0xbabfbda555f3ca21ULL, 0x41ad01dd1e77d2b4ULL, false},
            {"52 ROIAlign", nullptr, 0x760a60f175e86071ULL, 0x8748a6e1a9afadc3ULL, false},
            {"53 ROIAlignBackward", nullptr, 0x4f78c12b198ce147ULL, 0x95079495960666a2ULL, false},
            {"54 DeformableConv", nullptr, 0x789d17155a4499c9ULL, 0x98e505bf26e7463bULL, false},
            {"55 DeformableConvBackwardData", nullptr, 0x402c19e05a172640ULL, 0x308f348157801ea0ULL, false},
            {"56 DeformableConvBackwardFilter", nullptr, 0x93817b74da1c3b4cULL, 0xe73b84ddb88c79beULL, false},
            {"57 Correlation", nullptr, 0x00bb7387e5bf6a48ULL, 0xc4d9f92e3d78e324ULL, false},
            {"58 CorrelationBackwardData1", nullptr, 0x403a18094d5e1783ULL, 0x88ad52c6b6d1aafaULL, false},
            {"59 CorrelationBackwardData2", nullptr, 0x5d00378210571db9ULL, 0x04fb0f5762393300ULL, false},
            {"60 DeformablePSROIPooling", nullptr, 0xdb7c47b13e49f3c0ULL, 0x30183104aa24b57cULL, false},
            {"61 DeformablePSROIPoolingBackward", nullptr, 0xc87b39b059394869ULL, 0xe0bacfb0bf2db909ULL, false},
            {"62 BatchConvBias", nullptr, 0xfc0661c52d1cd43eULL, 0x6a0f6be7e32e2b1cULL, false},
            {"63 FakeQuant", nullptr, 0x020c77b0f189c617ULL, 0xc02a7342255b75b3ULL, false},
            {"64 FakeQuantBackward", nullptr, 0xb164e5af871d02daULL, 0x98fb86b0333383faULL, false},
            {"65 TQT", nullptr, 0xf9070744075f7aa7ULL, 0xf9fd6071525c5040ULL, false},
            {"66 TQTBackward", nullptr, 0x6440b6c1272d1d74ULL, 0xcf1602ea83ce490cULL, false},
            {"103 NnlibOperator", opr::NnlibOperator::typeinfo(), 0x2c01491139ff113eULL, 0x0bf3f9998f804c14ULL, false},
            {"104 NnlibEmptyConst", opr::NnlibEmptyConst::typeinfo(), 0x8ae33c917f30787aULL, 0x740c420c496155cdULL, false},
            {"105 WarpPerspective", opr::WarpPerspective::typeinfo(), 0xdf0af09d7156a836ULL, 0x6b878608efa4c57dULL, false},
            {"106 WarpPerspectiveBackwardData", nullptr, 0xf9ce240493de4c1cULL, 0xbfbd73a718a7c732ULL, false},
            {"107 WarpPerspectiveBackwardMat", nullptr, 0x6b5d4eda94a03330ULL, 0x2baa40b835b294aeULL, false},
            {"108 Rotate", opr::Rotate::typeinfo(), 0x00ae601c1a17e232ULL, 0x77fad409b62b8c76ULL, false},
            {"109 CvtColor", opr::CvtColor::typeinfo(), 0x42cb97def3264bccULL, 0xf91932a2ab2340e1ULL, false},
            {"110 GaussianBlur", nullptr, 0x6bfc366c9104534fULL, 0x668236ca0a3c6fd6ULL, false},
            {"111 ResizeBackward", nullptr, 0x2c3edb2221a0f1d8ULL, 0x35dc083f4fca7d7aULL, false},
            {"112 Remap", nullptr, 0xf07e0a067dc3566aULL, 0x6ee8e99126b0dca3ULL, false},
            {"113 RemapBackwardData", nullptr, 0x880b512ed168da4aULL, 0xd41e6cf33dc303d2ULL, false},
            {"114 RemapBackwardMat", nullptr, 0x0324582788da45a5ULL, 0xadaf2d5571cddb08ULL, false},
            {"115 WarpAffine", opr::WarpAffine::typeinfo(), 0x3ab2f06ecc1e6bb0ULL, 0x3d9ae1ec9eab3b70ULL, false},
            {"116 Resize", opr::Resize::typeinfo(), 0x3b163f5f973af069ULL, 0x2918b915afc1a872ULL, false},
            {"117 DctChannelSelect", nullptr, 0xe4542c80f9f0c4b3ULL, 0xe092ea591d9bbdefULL, false},
            {"129 IndexingMultiAxisVec", opr::IndexingMultiAxisVec::typeinfo(), 0xe28cb86cb8fa0857ULL, 0xe7fcdd9c15385967ULL, false},
            {"130 IndexingSetMultiAxisVec", opr::IndexingSetMultiAxisVec::typeinfo(), 0x70e43b5c35d2b296ULL, 0x198935b0eb621ac3ULL, true},
            {"132 IndexingIncrMultiAxisVec", opr::IndexingIncrMultiAxisVec::typeinfo(), 0xe115fd589c153faaULL, 0x993de3ac58017686ULL, true},
            {"134 MeshIndexing", opr::MeshIndexing::typeinfo(), 0xf0f2a5dbe523e69cULL, 0xa59adfa163cdfabbULL, false},
            {"135 BatchedMeshIndexing", opr::BatchedMeshIndexing::typeinfo(), 0xb46262b6495a638aULL, 0x9cfc8a5ce18af53fULL, false},
            {"136 IncrMeshIndexing", opr::IncrMeshIndexing::typeinfo(), 0xe917ca5fca445231ULL, 0xec6fea1cddfe9706ULL, true},
            {"138 BatchedIncrMeshIndexing", opr::BatchedIncrMeshIndexing::typeinfo(), 0xdf040baf9610c785ULL, 0x28297ac4225c8140ULL, true},
            {"140 SetMeshIndexing", opr::SetMeshIndexing::typeinfo(), 0x8120596f333573a1ULL, 0xb4c24765942db71eULL, true},
            {"142 BatchedSetMeshIndexing", opr::BatchedSetMeshIndexing::typeinfo(), 0xaeb54ac9c5679f9fULL, 0x06c8141d0ebf5cc8ULL, true},
            {"144 IndexingOneHot", opr::IndexingOneHot::typeinfo(), 0x16738e745961099dULL, 0x7e2d422fea7d972dULL, false},
            {"145 IndexingRemap", opr::IndexingRemap::typeinfo(), 0x03f74b803f56b0e5ULL, 0x1d7362218d690a1dULL, false},
            {"146 IndexingRemapBackward", opr::IndexingRemapBackward::typeinfo(), 0x7a7d85c9c9fe0c1eULL, 0xcbc0b30990ecf398ULL, false},
            {"147 IndexingSetOneHot", opr::IndexingSetOneHot::typeinfo(), 0x64df3855d66e8cefULL, 0xbdb0bed2fcccde3eULL, false},
            {"148 HostToDeviceCopy", opr::HostToDeviceCopy::typeinfo(), 0x21d09889fd709229ULL, 0x9f9db55d661d5f11ULL, true},
            {"150 SharedDeviceTensor", opr::SharedDeviceTensor::typeinfo(), 0x4bb6b1881c563cf2ULL, 0x546f1693eb92309fULL, true},
            {"152 SharedDeviceTensorWithFormat", opr::SharedDeviceTensorWithFormat::typeinfo(), 0x87c714eb24feeedcULL, 0xf3995e9f9fc2de09ULL, false},
            {"153 VolatileSharedDeviceTensor", opr::VolatileSharedDeviceTensor::typeinfo(), 0x6752bcb3d59fa18fULL, 0x782afebef856a1b8ULL, true},
            {"155 ImmutableTensor", opr::ImmutableTensor::typeinfo(), 0x60d52856bbd5a2b1ULL, 0x71fef6bc913ac154ULL, true},
            {"157 Copy", opr::Copy::typeinfo(), 0x8e1c47fb74ca3905ULL, 0x3024dda4165e0d46ULL, false},
            {"158 MultipleDeviceTensorHolder", opr::MultipleDeviceTensorHolder::typeinfo(), 0x13267eddd4493d87ULL, 0x55614b5b9d6423aeULL, false},
            {"159 MultipleDeviceTensorWithFormatHolder", opr::MultipleDeviceTensorWithFormatHolder::typeinfo(), 0xbe4b82d4436017aeULL, 0x00d80125618f5ca1ULL, false},
            {"160 Loop", opr::Loop::typeinfo(), 0x98a77d2bb67b03f5ULL, 0x352daf1cac965740ULL, true},
            {"160 InputMaker", opr::InputMaker::typeinfo(), 0xb55f93f9c137c06bULL, 0x570b7624b4bf9247ULL, false},
            {"160 CounterProvider", opr::CounterProvider::typeinfo(), 0xb9725168b5b479bdULL, 0xb41ec1dc2a0edd58ULL, false},
            {"164 Argmax", opr::Argmax::typeinfo(), 0xa001d36fb062bb67ULL, 0xb537e2e87dab6259ULL, false},
            {"165 Argmin", opr::Argmin::typeinfo(), 0x3e87314f4f25baf3ULL, 0x628c14777edbd5d8ULL, false},
            {"166 Argsort", opr::Argsort::typeinfo(), 0x2d0855a4f892fc9aULL, 0x370cb280cd9e197fULL, false},
            {"167 ArgsortBackward", opr::ArgsortBackward::typeinfo(), 0xc5a266f3f671241fULL, 0xe4362f33746f9729ULL, false},
            {"168 CondTake", opr::CondTake::typeinfo(), 0x97edb07c379b365cULL, 0xb0789d5d2bc9397eULL, false},
            {"169 TopK", opr::TopK::typeinfo(), 0x04bfd849ba331b3fULL, 0x307924e7eb8314afULL, false},
            {"170 Cumsum", opr::Cumsum::typeinfo(), 0x3b0994d186dfb0f8ULL, 0x43beaa64b71ce242ULL, false},
            {"171 ElemwiseMultiType", opr::ElemwiseMultiType::typeinfo(), 0x4bc31f74af14dcb1ULL, 0x6827faf790d6934aULL, false},
            {"172 FuseMulAdd3I8Compat", nullptr, 0xdc24c7c65fffa9bcULL, 0x581805d038eb46fcULL, false},
            {"173 UniformRNG", opr::UniformRNG::typeinfo(), 0xfcdbdacbcbcb3b3fULL, 0x1c0cfd4d3bacd8afULL, false},
            {"174 GaussianRNG", opr::GaussianRNG::typeinfo(), 0xe143cc4a3c7f4198ULL, 0xb06f6b763fdf19d0ULL, false},
            {"175 Alloc", opr::Alloc::typeinfo(), 0x14980c1587cb2341ULL, 0xfab9e6efef18d717ULL, false},
            {"176 Linspace", opr::Linspace::typeinfo(), 0xe5045fab0fbe8cadULL, 0x505b06cf7a00f1a6ULL, false},
            {"177 Eye", opr::Eye::typeinfo(), 0x4c06d843e5ec7926ULL, 0x6a20ad1e604603beULL, false},
            {"178 Subtensor", opr::Subtensor::typeinfo(), 0x3a2abc8e88a7bc4dULL, 0x52cb7ce0df4c8825ULL, false},
            {"179 SetSubtensor", opr::SetSubtensor::typeinfo(), 0xed3af9d55d55a3a7ULL, 0x4f52cdcf23a4efa8ULL, true},
            {"181 IncrSubtensor", opr::IncrSubtensor::typeinfo(), 0x07a3dcb93d571f0fULL, 0xaf076e5613b0e42eULL, true},
            {"186 Broadcast", opr::Broadcast::typeinfo(), 0x3c73ab106bad1ac1ULL, 0x6e25cbb31abdb0faULL, false},
            {"187 Dimshuffle", opr::Dimshuffle::typeinfo(), 0xe2c8823996052a93ULL, 0xafb80bbec293ea6cULL, false},
            {"188 AxisAddRemove", opr::AxisAddRemove::typeinfo(), 0x3ee25d678b07fdd6ULL, 0xe6dd0c8b5670e6c2ULL, false},
            {"189 Concat", opr::Concat::typeinfo(), 0x0fecc481dc4fe12fULL, 0x806e9167b0ba086bULL, false},
            {"190 ShapeOf", opr::ShapeOf::typeinfo(), 0x05d572d5a603a65aULL, 0x108a555a9ec4f635ULL, false},
            {"191 Reshape", opr::Reshape::typeinfo(), 0xa8065dd154f6da37ULL, 0xba3296a9aa9b5098ULL, false},
            {"192 Split", opr::Split::typeinfo(), 0xed6f2eb5617e173fULL, 0x35f82c090692b5c7ULL, true},
            {"196 RelayoutFormat", opr::RelayoutFormat::typeinfo(), 0x3e53d5188533250cULL, 0x2a4226fbfa1f1ffdULL, false},
            {"197 MarkDynamic", opr::MarkDynamic::typeinfo(), 0xc7c3c0890778d858ULL, 0xc638a2f7427d8899ULL, false},
            {"198 MarkNoBroadcast", opr::MarkNoBroadcast::typeinfo(), 0xadc1ed1627e96eb4ULL, 0xe1b3a2d819028528ULL, false},
            {"199 Identity", opr::Identity::typeinfo(), 0x2fa1135e38a4c2a0ULL, 0xffd47c23333dd94dULL, false},
            {"200 AssertEqual", opr::AssertEqual::typeinfo(), 0x11013543f90ccd9bULL, 0x6307dc290e12fc9cULL, false},
            {"203 PersistentOutputStorage", opr::PersistentOutputStorage::typeinfo(), 0xd348f250297322eaULL, 0x2ab01f06fb8c4622ULL, false},
    };
    return rows;
}

// Expected ids of records that can load but not dump. A name here may also be in typed_rows under
// another id: Reduce is typed at step 7 and has legacy ids at steps 8 and 9. Each id needs its own
// row, because each has its own record.
const std::vector<Legacy>& legacy_rows() {
    static const std::vector<Legacy> rows = {
            {"B dynamic-registry record", 0x1844d7e32fc15038ULL},
            {"8 Reduce", 0x1039677b31b78c24ULL},
            {"9 Reduce", 0xcd196d64cbcb7eceULL},
            {"10 TypeCvt", 0x0100aebffc451691ULL},
            {"11 TypeCvt", 0x3977a112730c6844ULL},
            {"18 MatrixMul", 0x59507e5620a94e88ULL},
            {"19 BatchedMatrixMul", 0x99309f37432041d3ULL},
            {"20 MatrixMul", 0xa33f283ea05f264cULL},
            {"21 BatchedMatrixMul", 0xd2ccd815cee176c7ULL},
            {"67 Convolution", 0xbc193eef48c27b7eULL},
            {"68 Convolution", 0xd60b7d998d3d0dffULL},
            {"69 ConvolutionBackwardData", 0xb9c1f1df5155061eULL},
            {"70 ConvolutionBackwardFilter", 0xb1b87e381228d93aULL},
            {"71 ConvolutionBackwardData", 0xd183a56ce5409df6ULL},
            {"72 ConvolutionBackwardFilter", 0x4d0bcbca7afba6ccULL},
            {"73 Local", 0x9edd650ec3be561cULL},
            {"74 LocalBackwardData", 0xa2f0c1ec34498d62ULL},
            {"75 LocalBackwardFilter", 0xf55948a65984977cULL},
            {"76 Local", 0xca129bf55b596b2aULL},
            {"77 LocalBackwardData", 0x451c35081323f63dULL},
            {"78 LocalBackwardFilter", 0x3a8fe0f16071d68aULL},
            {"79 GLocal", 0xa96490c473be6219ULL},
            {"80 GLocalBackwardData", 0x9109fc366e00475bULL},
            {"81 GLocalBackwardFilter", 0xed3eb39bf898cd54ULL},
            {"82 GLocal", 0x25a5b2cfdfa8f9faULL},
            {"83 GLocalBackwardData", 0x84046d7c34a29670ULL},
            {"84 GLocalBackwardFilter", 0xce0f4bab87841d89ULL},
            {"85 MaskConvolution", 0x2e983067975c0ac3ULL},
            {"86 MaskConvolution", 0x1e37e1c3914723e3ULL},
            {"87 ConvBias", 0xc2910e49be9f970aULL},
            {"88 ConvBias", 0x72fcd1b0e79a1c40ULL},
            {"89 ConvBias", 0xeb0f748da3ccf259ULL},
            {"90 LocalShare", 0x9ebd41362e7886e1ULL},
            {"91 LocalShareBackwardData", 0xe728f569480884ceULL},
            {"92 LocalShareBackwardFilter", 0x3a69accccc629473ULL},
            {"93 BatchConvBias", 0x3884d15b4f1d8239ULL},
            {"94 Pooling", 0x498add8cddd348feULL},
            {"95 PoolingBackward", 0x99f3dfbdc3b10b7dULL},
            {"96 AdaptivePooling", 0x12f2a9785c578e97ULL},
            {"97 AdaptivePoolingBackward", 0xe390984faec0733bULL},
            {"98 ROIAlign", 0x3eb8c55d036c1a33ULL},
            {"99 ROIAlign", 0xd7746bb8318da933ULL},
            {"100 DeformableConv", 0x94471fb781fb1949ULL},
            {"101 DeformableConvBackwardData", 0x9d0b58b8858b3195ULL},
            {"102 DeformableConvBackwardFilter", 0x46abae23f4950457ULL},
            {"118 WarpAffine", 0xd15bcf46293e429eULL},
            {"119 WarpAffine", 0x583ff4cb5287fa47ULL},
            {"120 Resize", 0xc634d0ea0b9e64eeULL},
            {"121 Resize", 0xc36034e42c7cf1f1ULL},
            {"122 WarpPerspective", 0x1ae9ebf552e8d977ULL},
            {"123 WarpPerspectiveBackwardData", 0x36479744a43898ebULL},
            {"124 WarpPerspectiveBackwardMat", 0x116c5fe73157ec02ULL},
            {"125 DctChannelSelect", 0x94b2cad9b16bd36cULL},
            {"126 Remap", 0x20f510b863029c07ULL},
            {"127 RemapBackwardMat", 0x36f9a374378ac476ULL},
            {"128 RemapBackwardData", 0x3a6311e85f4583a1ULL},
            {"163 Cumsum", 0x04a8ec0378366419ULL},
            {"183 ShapeOf", 0xcf6b22f53dd1ac95ULL},
            {"184 Reshape", 0x82a946faed669751ULL},
            {"185 RelayoutFormat", 0x656ebbac2bf40e02ULL},
    };
    return rows;
}

// Expected shallow copies other than the default one. Rows with creates false describe a record
// that typed_rows already lists, seen from its copy function; rows with creates true describe
// records found in no other table.
const std::vector<Copy>& copy_rows() {
    static const std::vector<Copy> rows = {
            {"2 ExternCOprRunner", serialization::ExternCOprRunner::typeinfo(), 0xfac09d9959017eb1ULL, false},
            {"6 AddUpdate", opr::AddUpdate::typeinfo(), 0xf11aa711766d98e8ULL, false},
            {"131 IndexingSetMultiAxisVec", opr::IndexingSetMultiAxisVec::typeinfo(), 0x70e43b5c35d2b296ULL, false},
            {"133 IndexingIncrMultiAxisVec", opr::IndexingIncrMultiAxisVec::typeinfo(), 0xe115fd589c153faaULL, false},
            {"137 IncrMeshIndexing", opr::IncrMeshIndexing::typeinfo(), 0xe917ca5fca445231ULL, false},
            {"139 BatchedIncrMeshIndexing", opr::BatchedIncrMeshIndexing::typeinfo(), 0xdf040baf9610c785ULL, false},
            {"141 SetMeshIndexing", opr::SetMeshIndexing::typeinfo(), 0x8120596f333573a1ULL, false},
            {"143 BatchedSetMeshIndexing", opr::BatchedSetMeshIndexing::typeinfo(), 0xaeb54ac9c5679f9fULL, false},
            {"149 HostToDeviceCopy", opr::HostToDeviceCopy::typeinfo(), 0x21d09889fd709229ULL, false},
            {"151 SharedDeviceTensor", opr::SharedDeviceTensor::typeinfo(), 0x4bb6b1881c563cf2ULL, false},
            {"154 VolatileSharedDeviceTensor", opr::VolatileSharedDeviceTensor::typeinfo(), 0x6752bcb3d59fa18fULL, false},
            {"156 ImmutableTensor", opr::ImmutableTensor::typeinfo(), 0x60d52856bbd5a2b1ULL, false},
            {"161 Loop", opr::Loop::typeinfo(), 0x921169ba528c75aaULL, false},
            {"162 LoopGrad", opr::LoopGrad::typeinfo(), 0x8c9411c498675bddULL, true},
            {"162 AssignorGrad", opr::AssignorGrad::typeinfo(), 0x9bde336da8953f36ULL, true},
            {"162 DevTensorUpdate", opr::DevTensorUpdate::typeinfo(), 0x6b880a06eba5f6feULL, true},
            {"180 SetSubtensor", opr::SetSubtensor::typeinfo(), 0xed3af9d55d55a3a7ULL, false},
            {"182 IncrSubtensor", opr::IncrSubtensor::typeinfo(), 0x07a3dcb93d571f0fULL, false},
            {"193 Split", opr::Split::typeinfo(), 0xed6f2eb5617e173fULL, false},
            {"194 ParamPackSplit", opr::ParamPackSplit::typeinfo(), 0x72d3d4bbef243269ULL, true},
            {"195 ParamPackConcat", opr::ParamPackConcat::typeinfo(), 0x466ab7adfa744135ULL, true},
            {"201 CallbackInjector", opr::CallbackInjector::typeinfo(), 0x0730676d10738e25ULL, true},
            {"202 RequireInputDynamicStorage", opr::RequireInputDynamicStorage::typeinfo(), 0xfcc5c82d1020915aULL, true},
            {"204 ShapeHint", opr::ShapeHint::typeinfo(), 0xc75e6ff386fe460dULL, true},
    };
    return rows;
}

using CopyFn = OperatorNodeBase* (*)(const ShallowCopyEnv&, const OperatorNodeBase&,
                                     const VarNodeArray&, const OprPlacementConfig&);

// Tells whether a record uses copy_via_memory. An empty shallow_copy also gives false, the same
// answer as a custom copy, so callers first assert that a function is present.
bool is_default_copy(const OprRegistry& r) {
    // target() returns a pointer to the stored callable only if its type is exactly CopyFn. A
    // lambda or other functor gives null, so the signature in CopyFn has to match
    // copy_via_memory's to the letter.
    const CopyFn* fn = r.shallow_copy.target<CopyFn>();
    // A custom copy may be a plain function of the same type, in which case fn is not null and
    // only the address tells it from the default.
    return fn && *fn == &copy_via_memory;
}

class RegistryTable : public ::testing::Test {
protected:
    // Runs before each test in the fixture, so init_serialization is called repeatedly within one
    // process. The records have to be registered before the first lookup.
    void SetUp() override { init_serialization(); }
};

// Checks the tables against themselves and never asks the registry, so a dropped or doubled row
// shows up here even if the remaining rows all pass. Adding a row means updating the totals below.
TEST_F(RegistryTable, Counts) {
    EXPECT_EQ(126u, typed_rows().size());
    EXPECT_EQ(60u, legacy_rows().size());
    EXPECT_EQ(24u, copy_rows().size());
    // Adding a bool counts as 0 or 1, so this ends as the number of rows that create a record: 8
    // of 24, leaving 16 that share a typed record.
    size_t creates = 0;
    for (const Copy& c : copy_rows())
        creates += c.creates;
    EXPECT_EQ(8u, creates);
    // A set drops repeated ids, so its final size reveals any id used by two records.
    std::set<uint64_t> ids;
    for (const Typed& t : typed_rows())
        ids.insert(t.id);
    for (const Legacy& l : legacy_rows())
        ids.insert(l.id);
    // Rows that create no record are left out: 15 of them repeat a typed id, which the set would
    // hide, and Loop's names no record and would raise the total by one.
    for (const Copy& c : copy_rows())
        if (c.creates)
            ids.insert(c.id);
    // 126 typed + 60 legacy + 8 created by a copy = 194, which is reached only if no id occurs
    // twice. A single clash would give 193.
    EXPECT_EQ(194u, ids.size());
}

// Looks up each row by id and then checks that the type leads back to the same record. The ASSERTs
// guard the pointers used after them, so a missing record ends the test at that row, while a wrong
// field is reported and the loop goes on.
TEST_F(RegistryTable, TypedRecords) {
    // Collects the unversioned ids across rows, so that a repeat is caught at the second row that
    // uses it.
    std::set<uint64_t> unversioned;
    for (const Typed& t : typed_rows()) {
        SCOPED_TRACE(t.step);
        const OprRegistry* r = OprRegistry::find_by_id(t.id);
        ASSERT_NE(nullptr, r);
        // Applies to rows with a null type too: their record still carries a tag, and the lookup
        // by type below depends on it.
        ASSERT_NE(nullptr, r->type);
        if (t.type) {
            EXPECT_EQ(t.type, r->type);
        }
        // Compares addresses, not contents: both indexes must lead to one record. It uses the
        // record's own type rather than the row's, so rows with a null type are covered as well.
        EXPECT_EQ(r, OprRegistry::find_by_type(r->type));
        EXPECT_EQ(t.unversioned, r->unversioned_type_id);
        // Typed records are identified by id and type, and their name stays empty.
        EXPECT_TRUE(r->name.empty());
        EXPECT_TRUE(r->dumper);
        EXPECT_TRUE(r->loader);
        // Must come before is_default_copy, which cannot tell an empty function from a custom one.
        ASSERT_TRUE(r->shallow_copy);
        // the default copy unless the type registers its own
        EXPECT_EQ(!t.own_copy, is_default_copy(*r));
        // insert() reports false in second when the value was already there. The trace then names
        // the later of the two rows.
        EXPECT_TRUE(unversioned.insert(t.unversioned).second);
    }
}

// These records exist for reading: an id found in a file leads to a loader, but with no type and
// no dumper the record cannot be reached from an operator being written.
TEST_F(RegistryTable, LegacyRecords) {
    for (const Legacy& l : legacy_rows()) {
        SCOPED_TRACE(l.step);
        const OprRegistry* r = OprRegistry::find_by_id(l.id);
        ASSERT_NE(nullptr, r);
        // With no type, find_by_type cannot serve here, which is why the row is looked up by id
        // alone.
        EXPECT_EQ(nullptr, r->type);
        EXPECT_FALSE(r->dumper);
        EXPECT_TRUE(r->loader);
        EXPECT_FALSE(r->shallow_copy);
        // The unversioned id is zero except for the record whose id is kDynamicRegistryId, which
        // repeats its own id there.
        EXPECT_EQ(l.id == kDynamicRegistryId ? kDynamicRegistryId : 0u, r->unversioned_type_id);
    }
}

// Starts from the type, the opposite direction to TypedRecords, and expects a copy function other
// than the default for each row. What else the record holds depends on creates.
TEST_F(RegistryTable, ShallowCopyRecords) {
    for (const Copy& c : copy_rows()) {
        SCOPED_TRACE(c.step);
        const OprRegistry* r = OprRegistry::find_by_type(c.type);
        ASSERT_NE(nullptr, r);
        // Without this, a record with no copy function at all would pass the next check, because
        // is_default_copy is false for it too.
        ASSERT_TRUE(r->shallow_copy);
        EXPECT_FALSE(is_default_copy(*r));
        // A record made by the copy registration alone can be found by the row's id but cannot be
        // dumped or loaded, and its unversioned id stays zero. ParamPackSplit at step 194 is such
        // a row.
        if (c.creates) {
            EXPECT_EQ(r, OprRegistry::find_by_id(c.id));
            EXPECT_FALSE(r->dumper);
            EXPECT_FALSE(r->loader);
            EXPECT_EQ(0u, r->unversioned_type_id);
        } else {
            // The copy was added to a record that can also be dumped. The row's id is not looked
            // up here; for these types TypedRecords does that with the typed id.
            EXPECT_TRUE(r->dumper);
        }
    }
    // the id given with Loop's copy names no record
    EXPECT_EQ(nullptr, OprRegistry::find_by_id(0x921169ba528c75aaULL));
    // Loop's record answers to the id of its typed row, 0x98a77d2bb67b03f5, and that is the same
    // record its type leads to. The differing id in the copy row therefore did not replace the key
    // or add a second record.
    EXPECT_EQ(OprRegistry::find_by_id(0x98a77d2bb67b03f5ULL),
              OprRegistry::find_by_type(opr::Loop::typeinfo()));
}

// A lookup with an unknown id has to return null rather than a nearby or default record.
TEST_F(RegistryTable, OtherIdsHaveNoRecord) {
    // Tries both ends of the range, and the last value is Loop's id less one, ending in f4 instead
    // of f5, so a lookup that settles for the nearest key would be caught. All the literals carry
    // ULL because a braced list in a range-for needs a single element type.
    for (uint64_t id : {0x0ULL, 0x1ULL, 0xffffffffffffffffULL, 0x98a77d2bb67b03f4ULL})
        EXPECT_EQ(nullptr, OprRegistry::find_by_id(id));
    // unversioned ids are not persist ids
    for (const Typed& t : typed_rows())
        EXPECT_EQ(nullptr, OprRegistry::find_by_id(t.unversioned)) << t.step;
}

}  // namespace
}  // namespace test
}  // namespace engine
