# Quick start: `make run` builds and boots the driver; `make test` builds and runs every test.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: all configure build run test test-fast test-asan bench firmware clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVARSMM_SANITIZE=ON -DVARSMM_BENCH=OFF

configure: $(BUILD)/CMakeCache.txt

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./tools/demo.sh $(BUILD)

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

test: test-fast test-asan

bench: build
	$(BUILD)/varsmm_bench

# The driver as a firmware module: src/ again, as PE/COFF code for the UEFI calling convention,
# linked into a PE32+ SMM driver image, then checked (imports, writable data, static
# constructors, exception tables, frames and call chains). Each source goes to LLVM IR first
# (the stack check reads its call graph) and from exactly that IR to the object.
FW_BUILD ?= build-firmware
FW_CXX ?= clang++
FW_LINK ?= lld-link
# The largest frame of one driver function, and the deepest chain of driver frames from the
# entry point or an SMI handler (SMM stacks are commonly 8 KiB; the rest is left to the SMM
# core's dispatch and the platform services the driver calls).
FW_FRAME_LIMIT ?= 1024
FW_STACK_BUDGET ?= 6144
FW_SOURCES := $(sort $(shell find src -name '*.cpp')) firmware/memory.cpp
FW_IR := $(patsubst %.cpp,$(FW_BUILD)/%.ll,$(FW_SOURCES))
FW_HOST_IR := $(patsubst %.cpp,$(FW_BUILD)/host/%.ll,$(FW_SOURCES))
FW_TARGET := --target=x86_64-unknown-windows -O2 -mno-red-zone -mno-stack-arg-probe -fno-stack-protector \
             -fno-unwind-tables -fno-asynchronous-unwind-tables
FW_CXXFLAGS := $(FW_TARGET) -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics \
               -Wall -Wextra -Werror -Wno-missing-field-initializers -Wframe-larger-than=$(FW_FRAME_LIMIT) -Isrc
# The frame limit travels in the IR (clang marks each function with it); code generation
# enforces it.
FW_CODEGEN := $(FW_TARGET) -Xclang -disable-llvm-optzns -ffunction-sections -fdata-sections -fstack-usage -Werror

$(FW_BUILD)/%.ll: %.cpp
	@mkdir -p $(@D)
	$(FW_CXX) $(FW_CXXFLAGS) -MMD -MP -S -emit-llvm $< -o $@

# The same sources as host IR with call-type checks, for the stack check only: the C++ type
# of every function and every call through a pointer (there EFIAPI is a convention of its own).
$(FW_BUILD)/host/%.ll: %.cpp
	@mkdir -p $(@D)
	$(FW_CXX) $(subst x86_64-unknown-windows,x86_64-unknown-linux-gnu,$(FW_CXXFLAGS)) -flto -fvisibility=hidden \
	  -fsanitize=cfi-icall -fsanitize-trap=cfi-icall -MMD -MP -S -emit-llvm $< -o $@

$(FW_BUILD)/%.obj: $(FW_BUILD)/%.ll
	$(FW_CXX) $(FW_CODEGEN) -c $< -o $@

$(FW_BUILD)/varsmm_driver.efi: $(FW_IR:.ll=.obj)
	$(FW_LINK) /nologo /machine:x64 /subsystem:efi_runtime_driver /entry:VariableSmmEntry /nodefaultlib \
	  /opt:ref /out:$@ $^

firmware: $(FW_BUILD)/varsmm_driver.efi $(FW_HOST_IR)
	@# The checks read every object and IR file they find: drop those of sources that are gone.
	@cd $(FW_BUILD) && for F in $$(find src host/src -name '*.ll' 2>/dev/null); do \
	  S=$${F#host/}; [ -f "$(CURDIR)/$${S%.ll}.cpp" ] || rm -f $${F%.ll}.*; done
	cmake/check_firmware.sh $(FW_BUILD) $(FW_STACK_BUDGET)

.SECONDARY: $(FW_IR)
-include $(FW_IR:.ll=.d) $(FW_HOST_IR:.ll=.d)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FW_BUILD)
