// The device core's side of the configurable pipeline: the sign table and the data-sign
// acceptor from its records.
#include "device/DLD.h"

dp::ControlSignAcceptorTable CDLD::dp1_build_control_sign_acceptor(Fpga_::iCapabilities const& caps)
{
    return dp::build_control_sign_table(dev_params.device_type, tdc_params.new_signs, caps);
}

template <class T>
std::unique_ptr<dp::iDataSignAcceptor<T>> CDLD::dp1_build_data_sign_acceptor(Fpga_::iCapabilities const& caps)
{
    return dp::build_data_sign_acceptor<T>(tdc_params.stream_format, dev_params.device_type, dld_params.iFormat,
                                           caps);
}

template std::unique_ptr<dp::iDataSignAcceptor<unsigned int>> CDLD::dp1_build_data_sign_acceptor<unsigned int>(
    Fpga_::iCapabilities const&);
template std::unique_ptr<dp::iDataSignAcceptor<unsigned long long>>
CDLD::dp1_build_data_sign_acceptor<unsigned long long>(Fpga_::iCapabilities const&);
