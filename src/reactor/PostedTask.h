#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "reactor/NetworkReactor.h"

// Work of one owner posted to run after the batch: posting it again before it ran runs it once.
// A member of its owner; going, it withdraws what is pending.
class CPostedTask : public CNetworkReactor::ITask
{
public:
    CPostedTask(CNetworkReactor* reactor, std::function<void()> action) : reactor(reactor), action(std::move(action)) {}
    ~CPostedTask() { reactor->Withdraw(this); }
    CPostedTask(const CPostedTask&) = delete;
    CPostedTask& operator=(const CPostedTask&) = delete;

    void Post() { reactor->Post(this); }
    void Execute() override { action(); }

private:
    CNetworkReactor* reactor;
    std::function<void()> action;
};

// Objects that ended inside a handler of theirs, freed after the batch, when no event of it can
// reach them any more. Owns what it is given; a member of the objects' owner, which frees the
// rest with it.
template <typename T>
class CDeferredDelete : public CNetworkReactor::ITask
{
public:
    explicit CDeferredDelete(CNetworkReactor* reactor) : reactor(reactor) {}
    ~CDeferredDelete() { reactor->Withdraw(this); }
    CDeferredDelete(const CDeferredDelete&) = delete;
    CDeferredDelete& operator=(const CDeferredDelete&) = delete;

    void Delete(std::unique_ptr<T> object)
    {
        ended.push_back(std::move(object));
        reactor->Post(this);
    }
    size_t Count() const { return ended.size(); }
    // Frees on a private list: an object that ends another as it goes queues it for the next batch.
    void Execute() override
    {
        std::vector<std::unique_ptr<T>> freeing;
        freeing.swap(ended);
    }

private:
    CNetworkReactor* reactor;
    std::vector<std::unique_ptr<T>> ended;
};
