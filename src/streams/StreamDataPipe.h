#pragma once
// StreamDataPipe1: the part every event-word stream pipe shares. It is an iDataPipe of the
// registry; at construction it picks one element-builder chain from the format's fields and
// one pusher chain from its flags, and it routes the registry's calls into them. Impl (the
// derived pipe) receives the words and adds its own rules through these hooks:
//   bool admit(size_t bytes)  before an item of that size is built (false: not built),
//   admits_every_item         true when admit() never refuses (batches then skip it),
//   void begin_exposure()     before the exposure-begin item,
//   void end_of_call()        after the words of one registry call are built.
//
// Threads: constructed and destroyed on the caller's thread; every routed operation runs on
// the decoding thread inside the registry's broadcast, under its pipe-list lock.

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "api/Exception.h"
#include "api/Log.h"
#include "common/GenId.h"
#include "streams/ElementBuilders.h"
#include "streams/Pushers.h"
#include "streams/StreamWordFields.h"
#include "udps/DataPipe.h"

namespace stream_chains {

// Default, then Millis, Stat with Separators, Flim from the inside out, as the flags ask.
template <class Impl, class T>
std::unique_ptr<StreamPusher<Impl, T>> make_pusher(const StreamInitParams<T>& p)
{
    auto with_flim = [&p]<class P>(P*) -> std::unique_ptr<StreamPusher<Impl, T>> {
        if (p.flim)
            return std::make_unique<BufferPusherWrapper<BufferPusherFlim<P>>>();
        return std::make_unique<BufferPusherWrapper<P>>();
    };
    auto with_stat = [&p, &with_flim]<class P>(P*) {
        if (p.stat_separators)
            return with_flim(static_cast<BufferPusherSeparators<BufferPusherStat<P>>*>(nullptr));
        return with_flim(static_cast<P*>(nullptr));
    };
    using D = BufferPusherDefault<Impl, T>;
    if (p.millis)
        return with_stat(static_cast<BufferPusherMillis<D>*>(nullptr));
    return with_stat(static_cast<D*>(nullptr));
}

// Wraps b in Stage when the field is present, then goes on with next.
template <template <class> class Stage, class B, class Next>
auto maybe(const ShiftMask<typename B::word_type>& field, B b, Next&& next)
{
    if (field.present())
        return next(Stage<B>(std::move(b), field));
    return next(std::move(b));
}

// The element, then StartCounter, SignCounter (TDC), TimeTag, RstCounter (DLD) from the inside
// out, each only when its field is present.
template <class Impl, class T>
std::unique_ptr<StreamElementBuilder<Impl, T>> make_builder(const StreamInitParams<T>& p)
{
    using Ptr = std::unique_ptr<StreamElementBuilder<Impl, T>>;
    auto done = []<class B>(B b) -> Ptr { return std::make_unique<BufferElementBuilderWrapper<Impl, B>>(std::move(b)); };
    if (p.type == StreamInitParams<T>::TDC) {
        return maybe<BufferElementStartCounterBuilder>(
            p.start_counter, BufferTdcElementBuilder<T>(p.tdc.time_data, p.tdc.channel), [&](auto b) {
                return maybe<BufferElementSignCounterBuilder>(p.tdc.sign_counter, std::move(b), [&](auto b2) {
                    return maybe<BufferElementTimeTagBuilder>(p.time_tag, std::move(b2), done);
                });
            });
    }
    return maybe<BufferElementStartCounterBuilder>(
        p.start_counter, BufferDldElementBuilder<T>(p.dld.dif1, p.dld.dif2, p.dld.sum), [&](auto b) {
            return maybe<BufferElementTimeTagBuilder>(p.time_tag, std::move(b), [&](auto b2) {
                return maybe<BufferElementRstCounterBuilder>(p.dld.sign_counter, std::move(b2), done);
            });
        });
}

}  // namespace stream_chains

template <class Impl, class T>
class StreamDataPipe1 : public iDataPipe {
public:
    using InitParams = StreamInitParams<T>;
    using iBufferElementBuilder = StreamElementBuilder<Impl, T>;
    using iBufferPusher = StreamPusher<Impl, T>;

    // Throws error::NotImplemented (-9000) for an event type other than TDC and DLD, and
    // std::bad_alloc; either way the id goes back to the generator.
    StreamDataPipe1(GenId& ids, const InitParams& p);
    ~StreamDataPipe1() override;
    StreamDataPipe1(const StreamDataPipe1&) = delete;
    StreamDataPipe1& operator=(const StreamDataPipe1&) = delete;

    void push() override {}
    void millis_count_up(bool /*hand_over*/) override
    {
        if (impl().admit(sizeof(T)))
            pusher_->push_millis(impl());
        impl().end_of_call();
    }
    void push_dld_event(const iProcessorDataOutput::DldEvent& e) override { push_events(&e, 1); }
    void push_tdc_event(const iProcessorDataOutput::TdcEvent& e) override { push_events(&e, 1); }
    void push_dld_events(const iProcessorDataOutput::DldEvent* e, size_t n) override { push_events(e, n); }
    void push_tdc_events(const iProcessorDataOutput::TdcEvent* e, size_t n) override { push_events(e, n); }
    void push_statistics(statistics_t* s) override
    {
        if (impl().admit(0))
            pusher_->push_stat(impl(), *s);
        impl().end_of_call();
    }
    void alloc() override
    {
        impl().begin_exposure();
        if (impl().admit(0))
            pusher_->push_begin(impl());
        impl().end_of_call();
    }
    void push_flim_eol() override
    {
        if (impl().admit(sizeof(T)))
            pusher_->push_flim_eol(impl());
        impl().end_of_call();
    }
    void push_flim_empty_pxls_16() override
    {
        if (impl().admit(sizeof(T)))
            pusher_->push_empty_pxls(impl());
        impl().end_of_call();
    }
    int get_id() const override { return id_; }
    int read_data(void**, unsigned) override
    {
        throw error::NotInitialized("src/StreamDataPipe[756]: This should not be called");
    }

    std::string get_description() const { return builder_->get_description(); }

protected:
    const iBufferPusher& pusher() const { return *pusher_; }

private:
    Impl& impl() { return static_cast<Impl&>(*this); }

    template <class Event>
    void push_events(const Event* e, size_t n)
    {
        if constexpr (Impl::admits_every_item) {
            builder_->build_elements(e, n, impl());
        } else {
            for (size_t i = 0; i < n; ++i)
                if (impl().admit(sizeof(T)))
                    builder_->build_element(e[i], impl());
        }
        impl().end_of_call();
    }

    GenId& gen_;
    int id_;
    std::unique_ptr<iBufferPusher> pusher_;
    std::unique_ptr<iBufferElementBuilder> builder_;
};

template <class Impl, class T>
StreamDataPipe1<Impl, T>::StreamDataPipe1(GenId& ids, const InitParams& p) : gen_(ids), id_(ids.take_id())
{
    try {
        auto pusher = stream_chains::make_pusher<Impl, T>(p);
        if (p.type != InitParams::TDC && p.type != InitParams::DLD)
            throw error::NotImplemented("src/StreamDataPipe[564]: Only TDC and DLD implemented");
        auto builder = stream_chains::make_builder<Impl, T>(p);
        const std::string description = builder->get_description();
        log<Log1::Debug1>("output format (%lu) %s\n", static_cast<unsigned long>(sizeof(T)), description.c_str());
        pusher_ = std::move(pusher);
        builder_ = std::move(builder);
    } catch (...) {
        gen_.ret_id(id_);
        throw;
    }
}

template <class Impl, class T>
StreamDataPipe1<Impl, T>::~StreamDataPipe1()
{
    builder_.reset();
    pusher_.reset();
    gen_.ret_id(id_);
}
