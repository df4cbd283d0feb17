# mirrowfen showcase: Cox fits with Efron ties in memory and out of core,
# beside survival::coxph.
suppressPackageStartupMessages({
  library(mirrowfen)
  library(survival)
})
out_dir <- file.path(dirname(tempdir()), "mirrowfen-demo")
dir.create(out_dir, showWarnings = FALSE)

rule <- function(title) cat("\n", strrep("=", 72), "\n", title, "\n",
                            strrep("=", 72), "\n\n", sep = "")

rule("survival::lung in memory: cox_fit() with a factor and a stratum")
formula <- Surv(time, status) ~ age + factor(ph.ecog) + wt.loss + strata(sex)
in_memory <- cox_fit(formula, data = lung)
print(summary(in_memory))

rule("The same model out of core: cox_write_arrow() + cox_fit_stream()")
used <- na.omit(lung[c("time", "status", "age", "ph.ecog", "wt.loss", "sex")])
x <- model.matrix(~ age + factor(ph.ecog) + wt.loss, used)[, -1]
paths <- cox_write_arrow(used, file.path(tempdir(), "lung.arrows"),
                         time = "time", status = used$status == 2,
                         covariates = x, strata = "sex", batch_rows = 32)
cat("Arrow IPC stream files, one per stratum:\n")
cat(sprintf("  sex = %s: %s\n", names(paths), unlist(paths)), sep = "")
cat("\n")
out_of_core <- cox_fit_stream(paths, progress = TRUE)
print(summary(out_of_core))

rule("Coefficients beside survival::coxph(ties = \"efron\")")
reference <- coxph(formula, data = lung, ties = "efron",
                   control = coxph.control(timefix = FALSE))
side_by_side <- cbind(cox_fit = coef(in_memory),
                      cox_fit_stream = coef(out_of_core),
                      coxph = coef(reference))
print(side_by_side, digits = 12)
cat(sprintf("\nlargest relative difference from coxph: in memory %.1e, out of core %.1e\n",
            max(abs(coef(in_memory) / coef(reference) - 1)),
            max(abs(coef(out_of_core) / coef(reference) - 1))))

rule("After the fit over files: curves for three patients and the concordance")
patients <- data.frame(age = c(50, 65, 80), `factor(ph.ecog)1` = c(0, 1, 0),
                       `factor(ph.ecog)2` = c(0, 0, 1), `factor(ph.ecog)3` = 0,
                       wt.loss = c(0, 5, 15), check.names = FALSE)
ours_curves <- survfit(out_of_core, newdata = patients)
reference_patients <- data.frame(age = patients$age, ph.ecog = c(0, 1, 2),
                                 wt.loss = patients$wt.loss)
their_curves <- survfit(reference, newdata = reference_patients)
cat("Median survival (days) by stratum and patient, from the files and from coxph:\n")
medians <- cbind(cox_fit_stream = quantile(ours_curves, 0.5)$quantile,
                 coxph = quantile(their_curves, 0.5)$quantile)
rownames(medians) <- paste0("sex = ", rep(1:2, 3), ", patient ", rep(1:3, each = 2))
print(medians)
cat(sprintf("\nlargest difference in the curves: %.1e\n",
            max(abs(ours_curves$surv - their_curves$surv))))
ours_c <- concordance(out_of_core)
their_c <- concordance(reference)
cat(sprintf("concordance: %.6f (se %.6f) from the files, %.6f (se %.6f) from coxph\n",
            ours_c$concordance, sqrt(ours_c$var), their_c$concordance,
            sqrt(their_c$var)))
curves_path <- file.path(out_dir, "lung-curves.png")
grDevices::png(curves_path, width = 900, height = 500, res = 110)
plot(their_curves[2, ], col = 1:3, lty = 2, lwd = 4, conf.int = FALSE,
     xlab = "days", ylab = "survival",
     main = "Three women: from the files (thin) and from coxph (dashed)")
lines(ours_curves[2, ], col = 1:3, lty = 1, lwd = 1, conf.int = FALSE)
legend("topright", legend = c("50, ECOG 0", "65, ECOG 1", "80, ECOG 2"),
       col = 1:3, lty = 1, bty = "n")
invisible(grDevices::dev.off())
cat("survival curves of the three patients:", curves_path, "\n")

rule("Covariates far from zero: a calendar year, through files as in memory")
set.seed(7)
years <- data.frame(year = sample(1990:2020, 2000, replace = TRUE),
                    dose = round(rnorm(2000, 5e4, 1e3)))
years$time <- round(rexp(2000, exp(0.2 * (years$year - 2005) +
                                       1e-3 * (years$dose - 5e4))) * 100, 1)
years$status <- rbinom(2000, 1, 0.8)
year_path <- cox_write_arrow(years, file.path(tempdir(), "years.arrows"),
                             time = "time", status = "status",
                             covariates = c("year", "dose"))
print(cbind(cox_fit_stream = coef(cox_fit_stream(year_path)),
            coxph = coef(coxph(Surv(time, status) ~ year + dose, data = years,
                               control = coxph.control(timefix = FALSE)))),
      digits = 12)

rule("A simulated data set: 1e6 rows, 10 covariates, tied times")
set.seed(20240601)
n <- 1e6
p <- 10
sim_x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p)))
true_beta <- seq(-0.5, 0.5, length.out = p)
sim <- data.frame(time = ceiling(rexp(n, exp(drop(sim_x %*% true_beta))) * 365),
                  status = rbinom(n, 1, 0.7), sim_x)
rm(sim_x)
sim_formula <- reformulate(paste0("x", 1:p), "Surv(time, status)")
ours_time <- system.time(ours <- cox_fit(sim_formula, data = sim))[["elapsed"]]
theirs_time <- system.time(
  theirs <- coxph(sim_formula, data = sim, ties = "efron",
                  control = coxph.control(timefix = FALSE)))[["elapsed"]]
cat(sprintf("%d rows, %d events, %d distinct times\n", nrow(sim),
            sum(sim$status), length(unique(sim$time))))
cat(sprintf("mirrowfen::cox_fit()    %6.2f s (%d iterations)\n", ours_time, ours$iter))
cat(sprintf("survival::coxph()       %6.2f s (%d iterations)\n", theirs_time, theirs$iter))
cat(sprintf("speed-up                %6.1f x\n", theirs_time / ours_time))
cat(sprintf("largest coefficient difference: %.2e\n",
            max(abs(coef(ours) - coef(theirs)))))

png_path <- file.path(out_dir, "lung-forest.png")
grDevices::png(png_path, width = 800, height = 500, res = 110)
plot(in_memory, main = "survival::lung: hazard ratios (95% intervals)")
invisible(grDevices::dev.off())
cat("\nforest plot of the lung fit:", png_path, "\n")
