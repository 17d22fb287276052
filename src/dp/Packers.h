#pragma once
// Control-sign packers and the sink of packed words. A packer writes the one word that
// stands for a control sign of the stream, with or without a value, in the width of the
// stream's words.

#include <type_traits>

namespace dp {

// A sink of packed words.
class iPackedOutput {
public:
    virtual ~iPackedOutput() = default;
    virtual void out_u32(unsigned int word) = 0;
    virtual void out_u64(unsigned long long word) = 0;

    template <class T>
    void out(T word)
    {
        static_assert(std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long long>,
                      "packed words are 32 or 64 bits wide");
        if constexpr (std::is_same_v<T, unsigned int>)
            out_u32(word);
        else
            out_u64(word);
    }
};

// One control-sign packer.
class iControlSignPacker {
public:
    virtual ~iControlSignPacker() = default;
    virtual void pack(iPackedOutput& out, unsigned int value) = 0;
};

// Writes its fixed sign word; the value is ignored.
template <class T>
class ControlSignPacker final : public iControlSignPacker {
public:
    explicit ControlSignPacker(T sign) : sign(sign) {}
    void pack(iPackedOutput& out, unsigned int) override { out.out<T>(sign); }
    T word() const { return sign; }

private:
    T sign;
};

// Writes the value, zero-extended to T, ORed with its base word.
template <class T>
class ValuePackerWithOred final : public iControlSignPacker {
public:
    explicit ValuePackerWithOred(T base) : base(base) {}
    void pack(iPackedOutput& out, unsigned int value) override
    {
        out.out<T>(static_cast<T>(base | static_cast<T>(value)));
    }
    T word() const { return base; }

private:
    T base;
};

extern template class ControlSignPacker<unsigned int>;
extern template class ControlSignPacker<unsigned long long>;
extern template class ValuePackerWithOred<unsigned int>;
extern template class ValuePackerWithOred<unsigned long long>;

}  // namespace dp
