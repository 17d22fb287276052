#pragma once
// The two stage interfaces through which a stream pipe drives its chains: the element builder
// (one packed word per event) and the pusher (control words and statistics). Impl is the
// pipe class that receives the words; it offers
//   push(T const& word)                               one word,
//   push_statistics_item(T word, statistics_t const&) the statistics word and its 1024-byte
//                                                     block, as one item,
// and optionally stage_room(size_t& room) / commit_staged(size_t n): free room of its word
// stage, into which the builders write a batch's words before committing them.
// Every call runs on the decoding thread inside the registry's broadcast.

#include <cstddef>
#include <string>

#include "udps/iProcessorDataOutput.h"
#include "ztTDC.h"

template <class Impl, class T>
class StreamElementBuilder {
public:
    virtual ~StreamElementBuilder() = default;
    // At most one word per event; an event of the other kind gives none.
    virtual void build_element(const iProcessorDataOutput::TdcEvent& e, Impl& impl) const = 0;
    virtual void build_element(const iProcessorDataOutput::DldEvent& e, Impl& impl) const = 0;
    // A batch of events in one call: the loop runs inside the composed chain.
    virtual void build_elements(const iProcessorDataOutput::TdcEvent* e, size_t n, Impl& impl) const = 0;
    virtual void build_elements(const iProcessorDataOutput::DldEvent* e, size_t n, Impl& impl) const = 0;
    // The stages from the outside in, e.g. "time tag | start counter | tdc".
    virtual std::string get_description() const = 0;
};

template <class Impl, class T>
class StreamPusher {
public:
    virtual ~StreamPusher() = default;
    virtual void push_millis(Impl& impl) = 0;
    // Records the statistics as the last ones, then writes them when the chain does.
    virtual void push_stat(Impl& impl, const statistics_t& stats) = 0;
    virtual void push_begin(Impl& impl) = 0;
    virtual void push_flim_eol(Impl& impl) = 0;
    virtual void push_empty_pxls(Impl& impl) = 0;
    // Bytes a buffer must keep free for the exposure's statistics item: 0 or sizeof(T) + 1024.
    virtual size_t get_buf_len_correction() const = 0;
    // Zeros before the first statistics. Read after the end of measurement: no lock.
    virtual void get_last_stat(statistics_t& out) const = 0;
};
