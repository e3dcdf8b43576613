// The self-describing typed-record stream encoding (the wire format the peers' encoders and
// decoders speak): include this one header. See codec.h for how local types map onto it.
#pragma once

#include "gob/codec.h"
#include "gob/decoder.h"
#include "gob/encoder.h"
#include "gob/io.h"
#include "gob/time.h"
