#pragma once

#include "ModelCheckProtocol.h"

/** A request read from the request socket (ModelCheckProtocol.h). */
struct ReceivedRequest
{
    /** False once the request socket has ended (the app closed it). */
    bool open = false;
    /** Whether the message was a whole Request with both descriptors. */
    bool complete = false;
    model_check_protocol::Request request;
    /** The model's sealed copy and the check socket, close-on-exec; -1 where none came. */
    int modelFile = -1;
    int checkSocket = -1;
};

/** Blocks for the next request. Descriptors beyond the two expected are closed. */
ReceivedRequest receiveRequest(int requestSocket);

/** Closes the request's descriptors. */
void closeDescriptors(const ReceivedRequest& received);
