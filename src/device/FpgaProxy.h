#pragma once
// The CFPGA of a real board: a proxy over the function table of a device-class module.
//   FpgaProxy  - index-based table ("module_entry"), modules of interface 0.1 and later
//   FpgaProxy1 - handle-based table ("module_entry1") with the callback registration, 0.2+
//   FpgaProxy2 - as FpgaProxy1 ("module_entry2"), plus the status query
// Register access and FIFO reads of one device are serialised by its register lock; the
// module's end-of-exposure callback runs inside the FIFO read, with that lock held.
#include <semaphore.h>

#include <functional>
#include <memory>

#include "../../devclass/module_iface.h"
#include "device/FPGA.h"

class Library;

namespace fpga {

// Text of a module code. Only the status-capable proxy knows -15; the others call it unknown.
const char* module_code_text(int code, bool with_status_text);

// An unnamed POSIX semaphore used as a lock.
class RegLock {
public:
    RegLock();
    ~RegLock();
    RegLock(const RegLock&) = delete;
    RegLock& operator=(const RegLock&) = delete;
    void lock();
    void unlock() { ::sem_post(&sem_); }

private:
    sem_t sem_;
};

}  // namespace fpga

class FpgaProxy : public CFPGA {
public:
    FpgaProxy(std::shared_ptr<Library> lib, const char* serial, const char* firmware);
    ~FpgaProxy() override;

    using CFPGA::GetRegister;
    using CFPGA::SetRegister;
    bool InitFPGA(const char* firmware) override;
    bool ResetFPGA() override;
    bool SetRegister(unsigned int address, Fpga_::RegData value) override;
    bool GetRegister(unsigned int address, Fpga_::RegData& value) override;
    uint64_t GetRequiredBufferSize() override;
    long ReadFromPipe(unsigned char* buffer, long length) override;

private:
    const zt_module_slot* iface_ = nullptr;
    int device_ = -1;
    std::shared_ptr<Library> lib_;
    fpga::RegLock lock_;
};

class FpgaProxy1 : public CFPGA {
public:
    FpgaProxy1(std::shared_ptr<Library> lib, const char* serial, const char* firmware);
    ~FpgaProxy1() override;

    using CFPGA::GetRegister;
    using CFPGA::SetRegister;
    bool InitFPGA(const char* firmware) override;
    bool ResetFPGA() override;
    bool SetRegister(unsigned int address, Fpga_::RegData value) override;
    bool GetRegister(unsigned int address, Fpga_::RegData& value) override;
    uint64_t GetRequiredBufferSize() override;
    long ReadFromPipe(unsigned char* buffer, long length) override;
    int register_cbf(void* priv, void (*callback)(void* priv, int code), int flags) override;

private:
    const zt_module_slot* iface_ = nullptr;
    void* device_ = nullptr;
    std::shared_ptr<Library> lib_;
    std::function<int(void*, zt_module_cbf, int)> register_cbf_;
    fpga::RegLock lock_;
};

class FpgaProxy2 : public CFPGA {
public:
    FpgaProxy2(std::shared_ptr<Library> lib, const char* serial, const char* firmware);
    ~FpgaProxy2() override;

    using CFPGA::GetRegister;
    using CFPGA::SetRegister;
    bool InitFPGA(const char* firmware) override;
    bool ResetFPGA() override;
    bool SetRegister(unsigned int address, Fpga_::RegData value) override;
    bool GetRegister(unsigned int address, Fpga_::RegData& value) override;
    uint64_t GetRequiredBufferSize() override;
    long ReadFromPipe(unsigned char* buffer, long length) override;
    int register_cbf(void* priv, void (*callback)(void* priv, int code), int flags) override;
    unsigned int GetUsedMemKb() override;

    int GetStatus(int kind, void* out);

private:
    const zt_module_slot* iface_ = nullptr;
    void* device_ = nullptr;
    std::shared_ptr<Library> lib_;
    std::function<int(void*, zt_module_cbf, int)> register_cbf_;
    std::function<int(int, void*)> get_status_;
    fpga::RegLock lock_;
};
