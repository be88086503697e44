// BoundedQueue template bodies; included by common/sync.h only.
#pragma once
